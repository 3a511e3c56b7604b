/*
 * Runs the location service against a test database and checks both what it returns and what it
 * queues for sync. The fixture seeds two organisations and two users, one of them without the
 * right to manage settings. Service calls run in units of work, and take_queued() then reads the
 * unpushed outbox rows and marks them pushed. A check of the queue therefore covers what changed
 * since the previous call, so adding or removing a call shifts what the next check sees.
 */
#include "tavrin/services/locations.hpp"

#include "tavrin/db/models.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace tavrin::services::locations;
namespace db = tavrin::db;
namespace domain = tavrin::domain;
namespace models = db::models;
using db::Record;
using db::Session;

namespace {

// Turns the outcome of a call into one comparable string. An empty result means nothing was
// thrown, and the "permission:" prefix keeps a refused user apart from a location error. An
// exception of another type passes through and fails the test.
std::string error_code(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const LocationError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    }
    return "";
}

std::vector<std::string> names(const std::vector<Record>& rows) {
    std::vector<std::string> out;
    for (const Record& r : rows) out.push_back(r.get_text("name"));
    return out;
}

// Runs with sync active (a paired terminal), so the change hooks queue rows we can inspect.
class LocationsTest : public tavrin::testing::DbTest {
protected:
    // Members are constructed before this body runs, so the scoped data directory is already in
    // place when the terminal is paired.
    LocationsTest() { tavrin::testing::make_paired_terminal("http://127.0.0.1:1", "test-token"); }

    void SetUp() override {
        DbTest::SetUp();
        // The base set-up may have skipped or failed the test, and a bare return there does not
        // stop this override.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([&](Session& s) {
            // Declared first so that it stays alive for the whole lambda and covers the inserts
            // below.
            const db::QueueNothing fixture(s);  // rows this till already had, not writes to queue
            org_ = db::insert(s, models::organization(), {{"name", "Shop"}}).id();
            other_org_ = db::insert(s, models::organization(), {{"name", "Elsewhere"}}).id();
            other_loc_ = db::insert(s, models::location(), {{"organization_id", other_org_}, {"name", "X"}}).id();
            admin_ = tavrin::testing::stored_user_of_org(s, org_, domain::ROLE_ADMIN);
            manager_ = tavrin::testing::stored_user_of_org(s, org_, domain::ROLE_MANAGER);  // no "manage_settings"
        });
    }

    // Names of the locations queued since the last call; the queue is then marked pushed.
    std::set<std::string> take_queued() {
        // The join reads the current name, so a renamed location appears under its new one, and
        // several queued rows for one location collapse into a single set entry.
        return in_session([&](Session& s) {
            std::set<std::string> out;
            for (const auto& row : s.query(
                     "SELECT l.name FROM sync_outbox o JOIN locations l ON l.public_id = o.public_id"
                     " WHERE o.entity = 'locations' AND o.synced_at IS NULL")) {
                out.insert(row.get_text(std::size_t{0}));
            }
            // Marks rows of every entity, not just locations, in the same unit of work that read
            // them.
            s.execute("UPDATE sync_outbox SET synced_at = ? WHERE synced_at IS NULL", {db::utcnow()});
            return out;
        });
    }

    Record create(const std::string& name, bool is_default = false) {
        return in_session([&](Session& s) { return create_location(s, admin_, name, is_default); });
    }

    tavrin::testing::ScopedDataDir data_;
    std::int64_t org_ = 0;
    std::int64_t other_org_ = 0;
    std::int64_t other_loc_ = 0;
    domain::SessionUser admin_;
    domain::SessionUser manager_;
};

using Set = std::set<std::string>;

TEST_P(LocationsTest, CreatingKeepsExactlyOneDefault) {
    // Leading spaces and a trailing tab show that the name is trimmed before it is stored.
    const Record shop = create("  Shop \t");
    EXPECT_EQ(shop.get_text("name"), "Shop");
    EXPECT_TRUE(shop.get_bool("is_default"));  // the first one, even without the switch
    EXPECT_EQ(take_queued(), Set{"Shop"});

    EXPECT_FALSE(create("Annex").get_bool("is_default"));
    EXPECT_EQ(take_queued(), Set{"Annex"});

    const Record depot = create("Depot", true);
    EXPECT_TRUE(depot.get_bool("is_default"));
    EXPECT_EQ(take_queued(), (Set{"Depot", "Shop"}));  // the former default lost its flag

    in_session([&](Session& s) {
        const auto rows = list_locations(s, org_);
        // The default comes first and the rest follow by name, which is why Depot precedes Annex.
        EXPECT_EQ(names(rows), (std::vector<std::string>{"Depot", "Annex", "Shop"}));
        EXPECT_EQ(get_default_location(s, org_)->id(), depot.id());
        EXPECT_EQ(set_default_location(s, admin_, depot.id()).id(), depot.id());
    });
    EXPECT_EQ(take_queued(), Set{});  // already the only default: nothing changed

    in_session([&](Session& s) {
        const Record renamed = rename_location(s, admin_, shop.id(), " Main shop ");
        EXPECT_EQ(renamed.get_text("name"), "Main shop");
        // Still three rows: renaming changes the row in place.
        EXPECT_EQ(list_locations(s, org_).size(), 3u);
    });
    EXPECT_EQ(take_queued(), Set{"Main shop"});

    // An organisation whose rows carry no default flag still has a default location for sign-in.
    in_session([&](Session& s) {
        // Written directly to the table to reach a state with no default at all. With X and W both
        // unflagged the fallback goes by name, so W wins although X was inserted first.
        db::update(s, models::location(), other_loc_, Record{{"is_default", false}});
        db::insert(s, models::location(), {{"organization_id", other_org_}, {"name", "W"}, {"is_default", false}});
        EXPECT_EQ(get_default_location(s, other_org_)->get_text("name"), "W");
        EXPECT_FALSE(get_default_location(s, 999'999));
    });
}

// Several cases break two rules at once, so the code that comes back shows which check runs first.
// A manager passing a blank name, for example, must get the permission error and not
// "name_required".
TEST_P(LocationsTest, ErrorCodesInOrder) {
    const Record only = create("Only");
    const std::int64_t gone = in_session([&](Session& s) {
        // Soft-deleted by hand, without the service, so the cases below have an id that exists but
        // is no longer live.
        const auto id = db::insert(s, models::location(),
                                   {{"organization_id", org_}, {"name", "Gone"}, {"is_default", false}})
                            .id();
        db::update(s, models::location(), id, Record{{"deleted_at", db::utcnow()}});
        return id;
    });
    // Drops what the preparation queued, so the final check sees only what the refused calls might
    // have left behind.
    take_queued();
    constexpr std::int64_t missing = 999'999;
    struct Case {
        const char* name;
        std::function<void(Session&)> op;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"create: permission before name", [&](Session& s) { create_location(s, manager_, " "); },
         "permission:manage_settings"},
        {"create: blank name", [&](Session& s) { create_location(s, admin_, " \t "); }, "name_required"},
        {"rename: permission first", [&](Session& s) { rename_location(s, manager_, missing, ""); },
         "permission:manage_settings"},
        {"rename: name before look-up", [&](Session& s) { rename_location(s, admin_, missing, "  "); },
         "name_required"},
        {"rename: no such id", [&](Session& s) { rename_location(s, admin_, missing, "New"); },
         "location_not_found"},
        {"rename: another organisation's", [&](Session& s) { rename_location(s, admin_, other_loc_, "New"); },
         "location_not_found"},
        {"rename: deleted", [&](Session& s) { rename_location(s, admin_, gone, "New"); }, "location_not_found"},
        {"default: permission", [&](Session& s) { set_default_location(s, manager_, only.id()); },
         "permission:manage_settings"},
        {"default: another organisation's", [&](Session& s) { set_default_location(s, admin_, other_loc_); },
         "location_not_found"},
        {"default: deleted", [&](Session& s) { set_default_location(s, admin_, gone); }, "location_not_found"},
        {"delete: permission", [&](Session& s) { soft_delete_location(s, manager_, only.id()); },
         "permission:manage_settings"},
        {"delete: another organisation's", [&](Session& s) { soft_delete_location(s, admin_, other_loc_); },
         "location_not_found"},
        {"delete: the last live one", [&](Session& s) { soft_delete_location(s, admin_, only.id()); },
         "cannot_delete_last"},
        {"get: scoped to the organisation", [&](Session& s) { get_location(s, org_, other_loc_); },
         "location_not_found"},
    };
    for (const Case& c : cases) {
        // The exception leaves in_session before error_code catches it, so a refused operation
        // does not commit, and the next case starts from the same rows.
        EXPECT_EQ(error_code([&] { in_session(c.op); }), c.error) << c.name;
    }
    in_session([&](Session& s) {
        // After all the refusals the one live location is still the default, still undeleted and
        // still readable within its organisation.
        const Record still = get_location(s, org_, only.id());
        EXPECT_TRUE(still.get_bool("is_default"));
        EXPECT_TRUE(still.is_null("deleted_at"));
        EXPECT_EQ(get_location(s, other_org_, other_loc_).get_text("name"), "X");
    });
    EXPECT_EQ(take_queued(), Set{});
}

// B becomes the default by being created first. Deleting it must hand the flag to A and not to C,
// which queues two rows: B for its deletion and A for its new flag.
TEST_P(LocationsTest, DeletingTheDefaultMovesItToTheFirstByName) {
    const Record b = create("B");
    const Record a = create("A");
    const Record c = create("C");
    take_queued();
    in_session([&](Session& s) { soft_delete_location(s, admin_, b.id()); });
    EXPECT_EQ(take_queued(), (Set{"A", "B"}));

    // A copy of the administrator whose own location is the deleted one.
    domain::SessionUser placed_at_b = admin_;
    placed_at_b.location_id = b.id();
    in_session([&](Session& s) {
        EXPECT_EQ(names(list_locations(s, org_)), (std::vector<std::string>{"A", "C"}));
        // The third argument includes deleted rows, which is how B can still be inspected.
        const auto all = list_locations(s, org_, true);
        EXPECT_EQ(names(all), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_TRUE(all[0].get_bool("is_default"));
        EXPECT_FALSE(all[1].get_bool("is_default"));
        EXPECT_FALSE(all[1].is_null("deleted_at"));

        // A user still placed at the deleted location must name another one.
        EXPECT_EQ(error_code([&] { resolve_location_id(s, placed_at_b, std::nullopt); }), "location_not_found");
        // Zero gives the same outcome as no choice at all: the user's own location is tried, and
        // it is deleted.
        EXPECT_EQ(error_code([&] { resolve_location_id(s, placed_at_b, 0); }), "location_not_found");
        EXPECT_EQ(resolve_location_id(s, placed_at_b, a.id()), a.id());

        soft_delete_location(s, admin_, c.id());  // not the default: the default stays
        EXPECT_EQ(get_default_location(s, org_)->id(), a.id());
        // With B and C gone, A is the last live location. The error is caught inside the open unit
        // of work, so C's deletion above is still committed, and the queue check below finds C
        // alone.
        EXPECT_EQ(error_code([&] { soft_delete_location(s, admin_, a.id()); }), "cannot_delete_last");
    });
    EXPECT_EQ(take_queued(), Set{"C"});
}

// TEST_P bodies need an instantiation to supply their parameters, so a new fixture in this style
// needs a line like this too.
TAVRIN_DB_TEST_SUITE(LocationsTest);

}  // namespace
