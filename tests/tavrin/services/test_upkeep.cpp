// What the program brings up to date after it opens a database: a large server catalogue's first
// search-index build (searches answer meanwhile; a stop ends it between batches; two
// installations never build at once) and the stored figures of shifts closed before they were kept.
#include "tavrin/services/upkeep.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/error.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/shifts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace products = services::products;
namespace search_index = services::search_index;
namespace shifts = services::shifts;
namespace sales = services::sales;
namespace upkeep = services::upkeep;
namespace models = db::models;
using db::Session;
using tavrin::testing::add_row;
using tavrin::testing::query_int;

class UpkeepTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            const auto shops = tavrin::testing::add_two_shops(s);
            org_ = shops.org;
            tavrin::testing::add_currencies(s);
            manager_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_MANAGER),
                                                 domain::ROLE_MANAGER, "manager", shops.org, shops.loc_a);
            for (const char* name : {"Água mineral", "Arroz agulha", "Feijão preto", "Café moído", "Açúcar"}) {
                add(s, name);
            }
        });
    }

    void add(Session& s, const std::string& name) {
        products::NewProduct p;
        p.name = name;
        p.sku = name;
        products::create_product(s, manager_, p);
    }

    void drop_index() {
        in_session([](Session& s) {
            for (const char* t : {"product_search_windows", "product_search", "product_search_state"}) {
                s.connection().execute_script(std::string("DROP TABLE IF EXISTS ") + t);
            }
        });
    }

    static products::ProductQuery query_of(const std::string& text) {
        products::ProductQuery q;
        q.query = text;
        return q;
    }

    std::vector<std::string> names(const std::string& text) {
        return in_session([&](Session& s) {
            std::vector<std::string> out;
            for (const auto& p : products::list_products(s, org_, query_of(text))) out.push_back(p.product.get_text("name"));
            return out;
        });
    }

    bool current() {
        return in_session([](Session& s) { return search_index::is_current(s); }, db::Access::read);
    }

    std::int64_t org_ = 0;
    domain::SessionUser manager_;
};

TEST_P(UpkeepTest, ALargeServerCatalogueIsIndexedAfterTheStartAndSearchAnswersMeanwhile) {
    drop_index();
    in_session([&](Session& s) {
        products::NewProduct p;
        p.name = "Ch\xC3\xA1 verde";  // Chá verde
        p.sku = "TEA-77";
        p.barcode = "5601234567890";
        p.plu = "4011";
        products::create_product(s, manager_, p);
    });
    const bool left = in_session([](Session& s) { return search_index::ensure_search_index_at_start(s, 3); });
    if (!on_server()) {
        // The local file builds at once, whatever its size.
        EXPECT_FALSE(left);
        EXPECT_TRUE(current());
        return;
    }
    EXPECT_TRUE(left);
    EXPECT_FALSE(current());
    // Meanwhile the products whose name, SKU, barcode or PLU contains the text, accents and case
    // folded by the server, as the index finds them once it is built.
    const struct {
        const char* what;
        const char* text;
        std::vector<std::string> found;
    } meanwhile[] = {
        {"a name's beginning", "agua", {"\xC3\x81gua mineral"}},
        {"an inner word", "preto", {"Feij\xC3\xA3o preto"}},
        {"a SKU", "tea-7", {"Ch\xC3\xA1 verde"}},
        {"a barcode", "5601234567890", {"Ch\xC3\xA1 verde"}},
        {"a barcode's inner digits", "123456", {"Ch\xC3\xA1 verde"}},
        {"a PLU", "4011", {"Ch\xC3\xA1 verde"}},
        {"nothing", "xyz", {}},
    };
    for (const auto& c : meanwhile) {
        EXPECT_EQ(names(c.text), c.found) << c.what;
        EXPECT_FALSE(current()) << c.what;
    }

    // A stop ends the build between batches; what it filled aside is no index.
    std::atomic<bool> stop{true};
    try {
        upkeep::run_upkeep(engine(), stop);
        ADD_FAILURE() << "the stopped build went on";
    } catch (const tavrin::Error& e) {
        EXPECT_EQ(e.code(), "cancelled");
    }
    EXPECT_FALSE(current());
    in_session([&](Session& s) { add(s, "Limão"); });

    stop = false;
    upkeep::run_upkeep(engine(), stop);
    EXPECT_TRUE(current());
    EXPECT_EQ(names("preto"), std::vector<std::string>{"Feijão preto"});
    EXPECT_EQ(names("imao"), std::vector<std::string>{"Limão"});
    // The index finds what the columns found meanwhile.
    for (const auto& c : meanwhile) EXPECT_EQ(names(c.text), c.found) << c.what;
}

TEST_P(UpkeepTest, TwoInstallationsBuildingAtOnceLeaveOneIndex) {
    if (!on_server()) GTEST_SKIP() << "a local file has one installation";
    drop_index();
    auto other = database().open_engine();
    auto build = [](db::Engine& e) { db::session_scope(e, [](Session& s) { search_index::ensure_search_index(s); }); };
    std::thread first([&] { build(*other); });
    build(engine());
    first.join();
    EXPECT_TRUE(current());
    EXPECT_EQ(names("moido"), std::vector<std::string>{"Café moído"});
    EXPECT_EQ(in_session([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM product_search"); }), 5);
}

TEST_P(UpkeepTest, ClosedShiftsWithoutStoredFiguresGetThemInTheBackground) {
    const std::int64_t shift = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 500).id(); });
    in_session([&](Session& s) { shifts::close_shift(s, manager_, 500); });
    const auto before = in_session([&](Session& s) { return shifts::shift_summary(s, manager_, shift); });
    in_session([&](Session& s) { s.execute("DELETE FROM shift_figures WHERE shift_id = ?", {shift}); });

    std::promise<void> ended;
    upkeep::start_background_upkeep(engine_ptr(), [&ended] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    upkeep::stop_background_upkeep();
    EXPECT_FALSE(upkeep::is_background_upkeep_running());
    EXPECT_EQ(in_session([&](Session& s) { return query_int(s, "SELECT COUNT(*) FROM shift_figures WHERE shift_id = ?", {shift}); }), 1);
    EXPECT_EQ(in_session([&](Session& s) { return shifts::shift_summary(s, manager_, shift); }), before);

    // Nothing left to do: no thread starts, and `done` still runs.
    bool done = false;
    upkeep::start_background_upkeep(engine_ptr(), [&done] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(upkeep::is_background_upkeep_running());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, UpkeepTest, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
