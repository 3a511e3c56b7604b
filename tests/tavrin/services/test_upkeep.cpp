// What the program brings up to date after it opens a database: a large server catalogue's first
// search-index build (searches answer meanwhile; a stop ends it between batches; two
// installations never build at once), the stored figures of shifts closed before they were kept,
// and the count of the sales waiting for the summary.
#include "tavrin/services/upkeep.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/error.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/sales_summary.hpp"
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

// Runs against the database backend given as the test parameter. Each helper opens a session of
// its own, so a later step reads what an earlier one has stored and not what is still held in one
// session.
class UpkeepTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or a fatal failure inside the base SetUp ends that function but not this one.
        // Without the check the rows below would be added to a database that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            const auto shops = tavrin::testing::add_two_shops(s);
            org_ = shops.org;
            tavrin::testing::add_currencies(s);
            // The manager belongs to the organisation kept in org_ and stands at its first
            // location. The products saved as this user are therefore the ones that names() lists.
            manager_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_MANAGER),
                                                 domain::ROLE_MANAGER, "manager", shops.org, shops.loc_a);
            // Accented names let the searches show folding: "moido" has to find "Café moído". The
            // test of two builds counts on there being exactly five products here.
            for (const char* name : {"Água mineral", "Arroz agulha", "Feijão preto", "Café moído", "Açúcar"}) {
                add(s, name);
            }
        });
    }

    // The SKU repeats the name, which keeps it distinct among these products, and no barcode or
    // PLU is set. A product that needs its own codes is saved by the test itself.
    void add(Session& s, const std::string& name) {
        products::Product p;
        p.name = name;
        p.sku = name;
        products::save_product(s, manager_, p);
    }

    // Removes the index together with its state, so that the next build starts from nothing. IF
    // EXISTS lets it run on a backend that did not make all three tables.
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

    // Gives the names in the order the listing returns them. The tests compare the whole vector,
    // so a product too many or one listed twice fails as surely as one that is missing.
    std::vector<std::string> names(const std::string& text) {
        return in_session([&](Session& s) {
            std::vector<std::string> out;
            for (const auto& p : products::list_products(s, org_, query_of(text))) out.push_back(p.product.get_text("name"));
            return out;
        });
    }

    // Asks for a read session, as the tests call it between steps that have to leave the index
    // unbuilt.
    bool current() {
        return in_session([](Session& s) { return search_index::is_current(s); }, db::Access::read);
    }

    std::int64_t org_ = 0;
    domain::SessionUser manager_;
};

TEST_P(UpkeepTest, ALargeServerCatalogueIsIndexedAfterTheStartAndSearchAnswersMeanwhile) {
    // The index goes before the tea is saved, so this save too has to work while there is no
    // index.
    drop_index();
    in_session([&](Session& s) {
        products::Product p;
        // A hex escape takes in every hex digit that follows it. The space ends this one; a letter
        // from a to f straight after it would be read as part of the number.
        p.name = "Ch\xC3\xA1 verde";  // Chá verde
        p.sku = "TEA-77";
        p.barcode = "5601234567890";
        p.plu = "4011";
        products::save_product(s, manager_, p);
    });
    // Six products are stored by now, five from SetUp and the tea. Against the 3 passed here that
    // is enough for a server to put the build off and return true.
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
        // The label is printed when a row fails, since the searched text alone does not tell which
        // column was meant to match.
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
        // Asked after each search, because a search that quietly built the index would make the
        // remaining rows test the index and not the columns.
        EXPECT_FALSE(current()) << c.what;
    }

    // A stop ends the build between batches; what it filled aside is no index.
    std::atomic<bool> stop{true};
    // The flag is already up when the call begins, so the outcome does not hang on timing.
    // Returning normally is the failure here, and ADD_FAILURE is reached in no other way.
    try {
        upkeep::run_upkeep(engine(), stop);
        ADD_FAILURE() << "the stopped build went on";
    } catch (const tavrin::Error& e) {
        // The code tells a requested stop from an error of the database, which would be thrown as
        // well.
        EXPECT_EQ(e.code(), "cancelled");
    }
    EXPECT_FALSE(current());
    // Added between the stopped build and the next one. A second build that took over the earlier
    // rows without looking again would miss this product, and the search for "imao" below would
    // come back empty.
    in_session([&](Session& s) { add(s, "Limão"); });

    stop = false;
    // Runs on the test's own thread, unlike the background start, so the index can be checked as
    // soon as the call returns.
    upkeep::run_upkeep(engine(), stop);
    EXPECT_TRUE(current());
    EXPECT_EQ(names("preto"), std::vector<std::string>{"Feijão preto"});
    // Matches from the second letter on and without the tilde: "Limão" folds to "limao", which
    // contains "imao".
    EXPECT_EQ(names("imao"), std::vector<std::string>{"Limão"});
    // The index finds what the columns found meanwhile.
    for (const auto& c : meanwhile) EXPECT_EQ(names(c.text), c.found) << c.what;
}

TEST_P(UpkeepTest, TwoInstallationsBuildingAtOnceLeaveOneIndex) {
    if (!on_server()) GTEST_SKIP() << "a local file has one installation";
    drop_index();
    // A second engine on the same database plays the other installation, so the two builders have
    // to meet in the database and not in an object they share.
    auto other = database().open_engine();
    auto build = [](db::Engine& e) { db::session_scope(e, [](Session& s) { search_index::ensure_search_index(s); }); };
    // Nothing lines the two builds up, so either may come first or they may overlap. The checks
    // below hold for every such order.
    std::thread first([&] { build(*other); });
    build(engine());
    first.join();
    EXPECT_TRUE(current());
    EXPECT_EQ(names("moido"), std::vector<std::string>{"Café moído"});
    // One row for each product of SetUp. Had both builds filled the table, there would be more
    // than five.
    EXPECT_EQ(in_session([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM product_search"); }), 5);
}

TEST_P(UpkeepTest, ClosedShiftsWithoutStoredFiguresGetThemInTheBackground) {
    const std::int64_t shift = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 500).id(); });
    // Closing stores the figures. The summary is read while they are still there, and then the row
    // is deleted, which leaves the shift as one closed before figures were kept.
    in_session([&](Session& s) { shifts::close_shift(s, manager_, 500); });
    const auto before = in_session([&](Session& s) { return shifts::shift_summary(s, manager_, shift); });
    in_session([&](Session& s) { s.execute("DELETE FROM shift_figures WHERE shift_id = ?", {shift}); });

    std::promise<void> ended;
    upkeep::start_background_upkeep(engine_ptr(), [&ended] { ended.set_value(); });
    // The time limit turns upkeep that hangs into a failed test. ASSERT ends the test there, as
    // the later checks mean nothing until the work is done.
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The promise is set from within the callback, so the thread may still be finishing when the
    // wait ends. Stopping it first makes the check of the running state dependable.
    upkeep::stop_background_upkeep();
    EXPECT_FALSE(upkeep::is_background_upkeep_running());
    // The row is counted as well, since an equal summary alone would not prove that the figures
    // were written back.
    EXPECT_EQ(in_session([&](Session& s) { return query_int(s, "SELECT COUNT(*) FROM shift_figures WHERE shift_id = ?", {shift}); }), 1);
    EXPECT_EQ(in_session([&](Session& s) { return shifts::shift_summary(s, manager_, shift); }), before);

    // Nothing left to do: no thread starts, and `done` still runs.
    bool done = false;
    // A plain bool is enough here: with no work to do the callback has to run before this call
    // returns.
    upkeep::start_background_upkeep(engine_ptr(), [&done] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(upkeep::is_background_upkeep_running());
}

// A database whose stored figures were kept before they followed rows moved or removed has them
// counted again once, in the background: a closed shift's figures, a customer's balance, the
// sales summary and (on the server) a stock balance left off by such a change are set right, and
// a later start counts nothing again.
TEST_P(UpkeepTest, StoredFiguresOfAnOlderCountAreCountedAgainOnce) {
    // Stock is not tracked for this product, so the sale below leaves its balance alone and the
    // movement of -3 added by hand is what the balance has to match.
    const std::int64_t product = in_session([&](Session& s) {
        return add_row(s, models::product(), {{"organization_id", org_}, {"name", "Tea"}, {"sku", "T"}, {"track_stock", false}});
    });
    const std::int64_t shift = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 0).id(); });
    in_session([&](Session& s) {
        sales::Cart cart;
        sales::CartLine l;
        l.product_id = product;
        l.qty = 2;
        l.unit_price_minor = 150;
        l.tax_rate = utils::Decimal(16);
        l.track_stock = false;
        cart.lines.push_back(l);
        // The product row was added without a selling price, so the 150 is the cart's own. Two
        // units make 300, which the card tender pays exactly.
        cart.pricing_authorized = true;
        sales::complete_sale(s, manager_, cart, {{sales::Tender{"card", 300, std::nullopt, std::nullopt}}}, shift);
        shifts::close_shift(s, manager_, 0);
    });
    const std::int64_t customer = in_session([&](Session& s) {
        return add_row(s, models::customer(), {{"organization_id", org_}, {"name", "Ana"}});
    });
    const std::int64_t loc = manager_.location_id;
    in_session([&](Session& s) {
        add_row(s, models::stock_movement(), {{"location_id", loc}, {"product_id", product}, {"qty_delta", std::int64_t{-3}},
                                             {"reason_code", "sale"}, {"qty_after", std::int64_t{-3}}});
        // Clears whatever balance the movement may have brought about, so that one row with -3 is
        // left on either kind of backend.
        s.execute("DELETE FROM stock_balances WHERE product_id = ?", {product});
        add_row(s, models::stock_balance(), {{"location_id", loc}, {"product_id", product}, {"qty", std::int64_t{-3}}});
    });
    services::sales_summary::rebuild(engine());
    // What the figures read as they should be.
    const auto figures = [&] {
        return in_session([&](Session& s) {
            return std::vector<std::int64_t>{
                query_int(s, "SELECT sales_count FROM shift_figures WHERE shift_id = ?", {shift}),
                query_int(s, "SELECT open_balance_minor FROM customers WHERE id = ?", {customer}),
                query_int(s, "SELECT COALESCE(SUM(orders), 0) FROM sales_day_totals"),
                query_int(s, "SELECT COALESCE(SUM(qty), 0) FROM sales_day_products"),
                query_int(s, "SELECT qty FROM stock_balances WHERE product_id = ?", {product}),
            };
        });
    };
    const std::vector<std::int64_t> right = figures();
    ASSERT_EQ(right, (std::vector<std::int64_t>{1, 0, 1, 2, -3}));
    // What an older version left, with no mark of a recount.
    const auto tamper = [&] {
        in_session([&](Session& s) {
            s.execute("UPDATE shift_figures SET sales_count = 2 WHERE shift_id = ?", {shift});
            s.execute("UPDATE customers SET open_balance_minor = 900 WHERE id = ?", {customer});
            s.execute("UPDATE sales_day_totals SET orders = orders + 1");
            s.execute("UPDATE sales_day_products SET qty = qty + 1");
            s.execute("UPDATE stock_balances SET qty = qty + 2 WHERE product_id = ?", {product});
        });
    };
    tamper();
    // With the mark gone, the next start has to take the stored figures for uncounted ones. The
    // column name is quoted because KEY is a reserved word in MySQL.
    in_session([](Session& s) {
        s.execute("DELETE FROM app_settings WHERE " + db::quote_identifier(s.backend(), "key") + " = ?",
                  {std::string("stored_figures.recounted")});
    });
    std::vector<std::int64_t> stale = right;
    // Traced from the right figures: 1 sale is set to 2, 0 to 900, 1 order becomes 2, 2 units
    // become 3, and -3 plus 2 gives -1.
    stale[0] = 2, stale[1] = 900, stale[2] = 2, stale[3] = 3, stale[4] = -1;
    ASSERT_EQ(figures(), stale);

    std::promise<void> ended;
    upkeep::start_background_upkeep(engine_ptr(), [&ended] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    upkeep::stop_background_upkeep();
    std::vector<std::int64_t> want = right;
    if (!on_server()) want[4] = -1;  // a till's balances are summed by its sync
    EXPECT_EQ(figures(), want);
    EXPECT_TRUE(in_session([](Session& s) { return services::sales_summary::is_current(s); }));

    // Counted once: a later start finds nothing to do.
    tamper();
    // The figures are wrong again but the mark now stands, so a start that judged by the values
    // would find work here.
    bool done = false;
    upkeep::start_background_upkeep(engine_ptr(), [&done] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(upkeep::is_background_upkeep_running());
    // The wrong 2 is still there, which shows that the figures were left alone and not merely that
    // no thread was seen.
    EXPECT_EQ(figures()[0], 2);
}

// The sales tills add wait for the counter, which counts them soon after their commit while
// two tills go on selling; until then the reports read them from the sales.
TEST_P(UpkeepTest, TheCounterCountsNewSalesSoonAfterTheirCommit) {
    namespace summary = services::sales_summary;
    // The counts below name the summary's tables directly, so these have to exist before the first
    // sale.
    in_session([](Session& s) { summary::ensure_tables(s); });
    const std::int64_t product = in_session([&](Session& s) {
        return add_row(s, models::product(), {{"organization_id", org_}, {"name", "Tea"}, {"sku", "T"}, {"track_stock", false}});
    });
    const std::int64_t shift = in_session([&](Session& s) { return shifts::open_shift(s, manager_, 0).id(); });
    // Called from two threads at once later on. It reads the product and shift ids, which no
    // longer change, and builds a cart of its own for each sale.
    const auto sell = [&](std::int64_t qty) {
        in_session([&](Session& s) {
            sales::Cart cart;
            sales::CartLine l;
            l.product_id = product;
            l.qty = qty;
            l.unit_price_minor = 100;
            l.tax_rate = utils::Decimal(16);
            l.track_stock = false;
            cart.lines.push_back(l);
            cart.pricing_authorized = true;
            sales::complete_sale(s, manager_, cart, {{sales::Tender{"card", 100 * qty, std::nullopt, std::nullopt}}}, shift);
        });
    };
    const auto counts = [&] {
        return in_session([](Session& s) {
            return std::vector<std::int64_t>{query_int(s, "SELECT COUNT(*) FROM sales_summary_waiting"),
                                             query_int(s, "SELECT COALESCE(SUM(orders), 0) FROM sales_day_totals"),
                                             query_int(s, "SELECT COALESCE(SUM(qty), 0) FROM sales_day_products"),
                                             query_int(s, "SELECT COALESCE(SUM(pay_count), 0) FROM sales_day_payments")};
        });
    };
    // Polls until no sale waits, for 60 seconds at most, then reads once more and judges that
    // reading. It has to be called after the last sale is committed, or an empty queue would not
    // mean that everything is counted. Each sale has one tender, so payments must equal sales.
    const auto all_counted = [&](std::int64_t sales_made) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counts()[0] != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = counts();
        return now[0] == 0 && now[1] == sales_made && now[3] == sales_made;
    };
    sell(2);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 0, 0, 0})) << "no counter yet: the sale waits";

    // The first sale was already waiting when the counter starts, so it has to pick up older rows
    // too.
    summary::start_counting(engine_ptr());
    EXPECT_TRUE(all_counted(1));
    std::vector<std::thread> tills;
    for (int t = 0; t < 2; ++t) {
        tills.emplace_back([&sell] {
            for (int i = 0; i < 5; ++i) sell(1);
        });
    }
    // Both tills must be done before the check: 1 sale from before and 2 times 5 make 11.
    for (std::thread& t : tills) t.join();
    EXPECT_TRUE(all_counted(11));
    summary::stop_counting();
    // Units tell more than orders do: 2 from the first sale and 10 single ones make 12.
    EXPECT_EQ(counts()[2], 12);
}

// Every test runs once for each backend listed; on_server() then picks the expectations that
// differ.
INSTANTIATE_TEST_SUITE_P(AllBackends, UpkeepTest, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
