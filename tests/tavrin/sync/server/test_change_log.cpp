// The host's change log stamping rows written while the database did not host: on every backend,
// each synchronised row gets one entry with its organisation, in id order, above every number
// given before; a second stamping changes nothing; a row changed since its entry is stamped again.
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/sync/server/records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::TestDatabase;
namespace models = tavrin::db::models;
namespace host = tavrin::sync::server;
using db::Session;

using Key = std::pair<std::string, std::string>;  // entity, public_id

// One row of sync_change_log without its key: entity and public_id form the Key of the map that
// holds it.
struct Entry {
    std::int64_t seq = 0;
    // Empty when the column is NULL, as for a currency, which belongs to no organisation.
    std::optional<std::int64_t> organization_id;
};

// Each backend runs the test on a fixture object of its own, so the log and its counter start
// afresh every time.
class ChangeLogTest : public ::testing::TestWithParam<DbBackend> {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(GetParam());
        db_ = std::make_unique<TestDatabase>(GetParam());
    }
    template <class F>
    auto in(F&& fn) {
        return db::session_scope(*db_->engine(), std::forward<F>(fn));
    }
    std::map<Key, Entry> entries() {
        return in([](Session& s) {
            std::map<Key, Entry> out;
            for (const db::Row& r : s.query("SELECT entity, public_id, seq, organization_id FROM sync_change_log")) {
                Entry e{r.get_int(2), std::nullopt};
                if (!r.is_null(3)) e.organization_id = r.get_int(3);
                // Keyed by entity and public_id, so size() counts distinct rows that have an
                // entry.
                out[{r.get_text(0), r.get_text(1)}] = e;
            }
            return out;
        });
    }
    std::int64_t counter() {
        // The result is dereferenced unchecked, so the row with id 1 must exist: call this only
        // after ensure_change_log.
        return in([](Session& s) { return s.query_one("SELECT value FROM sync_change_seq WHERE id = 1")->get_int(0); });
    }
    std::unique_ptr<TestDatabase> db_;
};

TEST_P(ChangeLogTest, RowsWrittenWhileNotHostingAreStampedOnceAndAgainWhenTheyChange) {
    // Ids and keys are copied out here because the rows themselves live only inside the unit of
    // work below.
    std::int64_t org = 0, p2 = 0;
    std::string org_key, p1_key, p2_key, payment_key;
    in([&](Session& s) {
        auto o = db::insert(s, models::organization(), {{"name", "Shop"}});
        org = o.id();
        org_key = o.get_text("public_id");
        auto loc = db::insert(s, models::location(), {{"organization_id", org}, {"name", "Main"}});
        db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        auto role = db::insert(s, models::role(), {{"code", "manager"}, {"name_key", "common.role_manager"}});
        auto user = db::insert(s, models::user(), {{"organization_id", org}, {"role_id", role.id()}, {"username", "g"},
                                                   {"display_name", "G"}, {"pin_hash", "x"}});
        auto product = [&](const std::string& name) {
            return db::insert(s, models::product(), {{"organization_id", org}, {"name", name}, {"sku", name}});
        };
        p1_key = product("A").get_text("public_id");
        auto second = product("B");
        p2 = second.id();
        p2_key = second.get_text("public_id");
        auto sale = db::insert(s, models::sale(), {{"organization_id", org}, {"location_id", loc.id()}, {"number", "S-1"},
                                                   {"cashier_id", user.id()}, {"total_minor", std::int64_t{100}}});
        payment_key = db::insert(s, models::payment(), {{"sale_id", sale.id()}, {"method_code", "cash"},
                                                        {"amount_minor", std::int64_t{100}}})
                          .get_text("public_id");
    });
    host::ensure_change_log(*db_->engine());
    auto first = entries();
    // References into a std::map stay valid when later lookups insert keys, so a.seq can still be
    // compared at the end. A missing entry would be created here with no organisation and fail the
    // next check.
    const auto& a = first[Key("products", p1_key)];
    const auto& b = first[Key("products", p2_key)];
    EXPECT_EQ(a.organization_id, org);
    EXPECT_LT(a.seq, b.seq);  // in id order
    EXPECT_EQ(first[Key("organizations", org_key)].organization_id, org);
    EXPECT_EQ(first[Key("payments", payment_key)].organization_id, org);  // through its sale
    // The count comes first: operator[] would create a missing entry with an empty organisation,
    // and the next check would then pass for a row that was never stamped.
    ASSERT_EQ(first.count(Key("currencies", "MZN")), 1u);
    EXPECT_EQ(first[Key("currencies", "MZN")].organization_id, std::nullopt);
    EXPECT_EQ(first.count(Key("audit_logs", "")), 0u);
    std::int64_t top = 0;
    for (const auto& [key, e] : first) top = std::max(top, e.seq);
    const std::int64_t before = counter();
    // The counter may run ahead of the highest entry but not behind it, or the next stamping could
    // reuse a number.
    EXPECT_GE(before, top);

    host::restamp_change_log(*db_->engine());
    // An unmoved counter shows that no number was taken, which comparing the entries alone would
    // not.
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(entries().size(), first.size());

    // Changed while nothing hosted: stamped after everything, and a pull from the old counter
    // brings that row alone.
    in([&](Session& s) {
        // Raw SQL, so updated_at is set by hand; an hour ahead puts it clearly after the first
        // stamping, however fast the test runs.
        s.execute("UPDATE products SET name = 'B2', updated_at = ? WHERE id = ?", {db::utcnow() + std::chrono::hours(1), p2});
    });
    host::restamp_change_log(*db_->engine());
    auto again = entries();
    EXPECT_EQ(again.size(), first.size());
    // With a counter of 9 before, the changed row gets 10 or more, while product A keeps its old
    // number.
    EXPECT_GT(again[Key("products", p2_key)].seq, before);
    EXPECT_EQ(again[Key("products", p1_key)].seq, a.seq);
    EXPECT_GE(counter(), again[Key("products", p2_key)].seq);
    // Product A's number is not above the old counter, so only B falls in this pull.
    const auto page = in([&](Session& s) { return host::pull_changes(s, "products", org, before, 500); });
    // Fatal on a mismatch, so records[0] is not read from an empty page.
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0]["public_id"], p2_key);
}

// A TEST_P runs only through an instantiation like this one, here once per listed backend.
INSTANTIATE_TEST_SUITE_P(Backends, ChangeLogTest, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
