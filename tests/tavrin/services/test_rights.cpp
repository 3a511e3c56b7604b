// Every guarded service refuses, by itself, a user without its right: called as a cashier, a
// manager and an administrator, each a stored user the service reads at the call.
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/sync/pairing.hpp"

#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
namespace tt = tavrin::testing;
namespace models = db::models;
namespace fs = std::filesystem;
using db::Record;
using db::Session;

// Fixture for tests that take the database backend as their parameter. The first two reach the
// database through in_session, while the last works on the program's own engine and uses the
// parameter to pick the matching configuration.
class RightsTest : public tt::DbTest {};

// Runs each table row for three stored users, nine services by three roles, so 27 calls. The
// outcome of a call is reduced to one string: the code of the PermissionError it threw, or empty
// when it threw none.
TEST_P(RightsTest, EachServiceChecksItsOwnRight) {
    tt::ScopedDataDir data;
    // Carries plain ids and signed-in copies out of the setup's unit of work, so the later calls,
    // which open their own, need nothing from that session.
    struct World {
        std::int64_t org = 0, list = 0, customer = 0;
        domain::SessionUser cashier, manager, admin;
    };
    const World w = in_session([](Session& s) {
        World out;
        out.org = tt::add_row(s, models::organization(), {{"name", "Shop"}});
        const std::int64_t loc = tt::add_row(s, models::location(), {{"organization_id", out.org}, {"name", "A"}});
        out.cashier = tt::add_user(s, tt::role_id(s, "cashier"), "cashier", "caixa", out.org, loc);
        out.manager = tt::add_user(s, tt::role_id(s, "manager"), "manager", "gerente", out.org, loc);
        out.admin = tt::add_user(s, tt::role_id(s, "admin"), "admin", "admin", out.org, loc);
        out.list = tt::add_row(s, models::price_list(), {{"organization_id", out.org}, {"code", "VIP"}, {"name", "VIP"}});
        out.customer = tt::add_row(s, models::customer(), {{"organization_id", out.org}, {"name", "Ana"}});
        return out;
    });
    const fs::path image = data.root() / "logo.png";
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // a service opens the file.
    std::ofstream(image, std::ios::binary) << tt::png_header(8, 8);
    db::DatabaseConfig unreachable;  // refused by the server before anything changes
    unreachable.host = "127.0.0.1";
    unreachable.port = 1;

    using Call = std::function<void(Session&, const domain::SessionUser&)>;
    // One service with its expected outcome per role. The text in right is compared with the
    // exception's code, so it must be the exact permission code and not a label.
    struct Row {
        const char* service;
        const char* right;  // the permission the service asks for
        // One signature fits all rows; services that take no session leave the first argument
        // unnamed.
        Call call;
        bool cashier, manager, admin;  // allowed?
    };
    // The lambdas capture by reference, so w, image, data and unreachable must be declared before
    // the table and outlive the loop that calls them. A new service needs one row here: name,
    // right, call and the three flags.
    const std::vector<Row> table = {
        {"customers::create_customer with a price list", "manage_catalog",
         [&](Session& s, const domain::SessionUser& u) {
             services::customers::create_customer(s, u, {.name = "Bia", .price_list_id = w.list});
         },
         false, true, true},
        {"customers::update_customer to another price list", "manage_catalog",
         [&](Session& s, const domain::SessionUser& u) {
             // The one call whose stored effect is checked after the loop. The customer was added
             // without a price list, so finding w.list there later means that this call wrote it.
             services::customers::update_customer(s, u, w.customer, {.price_list_id = w.list});
         },
         false, true, true},
        {"organization_logo::store_company_logo", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::organization_logo::store_company_logo(u, image); },
         false, false, true},
        {"organization_logo::clear_company_logo", "manage_settings",
         [&](Session& s, const domain::SessionUser& u) {
             // The result is dereferenced without a test because the setup added this
             // organization. The service takes a record as well as the session, so each call reads
             // its own.
             Record org = *db::get(s, models::organization(), w.org);
             services::organization_logo::clear_company_logo(s, u, org);
         },
         false, false, true},
        {"db_backup::save_backup_config", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::db_backup::save_backup_config(u, {}); },
         false, false, true},
        {"db_backup::backup_now", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::db_backup::backup_now(u, data.root()); },
         false, false, true},
        {"settings::export_sqlite_backup", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::settings::export_sqlite_backup(u); },
         false, false, true},
        {"settings::import_language_pack", "manage_settings",
         [&](Session&, const domain::SessionUser& u) {
             // No such archive is created in the data directory, so this row tests the right and
             // not an import. A failure of another kind than PermissionError counts as having got
             // past the check.
             services::settings::import_language_pack(u, data.root() / "missing.zip");
         },
         false, false, true},
        {"runtime::switch_database", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::runtime::switch_database(u, unreachable, false); },
         false, false, true},
    };
    for (const Row& row : table) {
        // Pairs each stored user with its flag in the row. The pointers lead into w, which lives
        // until the end of the test.
        const std::pair<const domain::SessionUser*, bool> callers[] = {
            {&w.cashier, row.cashier}, {&w.manager, row.manager}, {&w.admin, row.admin}};
        for (const auto& caller : callers) {
            // One expectation serves all the calls, so only this trace tells which service and
            // role a failure belongs to.
            SCOPED_TRACE(std::string(row.service) + " as " + caller.first->role_code);
            // Declared inside the loop so that a refusal of one caller can't carry over to the
            // next.
            std::string refused;
            try {
                // Inside a unit of work, as the screens call them: the rights are the stored ones.
                in_session([&](Session& s) { row.call(s, *caller.first); });
            } catch (const domain::PermissionError& e) {
                // Handlers are tried in order, so this one must stay ahead of the std::exception
                // handler, which ignores what it catches.
                refused = e.code();
            } catch (const std::exception&) {
                // Past the check: whatever the operation itself made of the call.
            }
            // For clear_company_logo the manager's flag is false, so "manage_settings" is
            // expected; the administrator's is true, so the empty string is. A refusal for a
            // different right fails too, as the code itself is compared.
            EXPECT_EQ(refused, caller.second ? "" : row.right);
        }
    }
    // Read in a new unit of work, so the value is the stored one. The loop accepts an allowed call
    // that failed for another reason; this read shows that the update really went through.
    const Record customer = in_session([&](Session& s) { return *db::get(s, models::customer(), w.customer); });
    EXPECT_EQ(customer.get_opt_int("price_list_id"), w.list);  // set by the manager, not before
}

// A signed-in copy the program made, with no stored row behind it, is no user: inside the
// caller's unit of work it is refused whatever its role or rights say, as with none open.
TEST_P(RightsTest, InsideAUnitOfWorkACopyWithNoStoredRowGrantsNothing) {
    // Only an administrator is stored for the calls; the other callers are made from copies of it.
    struct World {
        std::int64_t org = 0, product = 0, method = 0, list = 0;
        domain::SessionUser admin;
    };
    const World w = in_session([](Session& s) {
        World out;
        out.org = tt::add_row(s, models::organization(), {{"name", "Shop"}});
        const std::int64_t loc = tt::add_row(s, models::location(), {{"organization_id", out.org}, {"name", "A"}});
        out.admin = tt::add_user(s, tt::role_id(s, "admin"), "admin", "admin", out.org, loc);
        out.product = tt::add_row(s, models::product(), {{"organization_id", out.org}, {"name", "Agua"}, {"sku", "A1"}});
        // The default methods must exist before the next line, which dereferences whatever it
        // finds. The lookup filters by organization alone, so the test doesn't depend on which
        // method it gets.
        services::payments::ensure_default_methods(s, out.org);
        out.method = db::select_one_by(s, models::payment_method(), Record{{"organization_id", out.org}})->id();
        out.list = tt::add_row(s, models::price_list(), {{"organization_id", out.org}, {"code", "VIP"}, {"name", "VIP"}});
        return out;
    });
    // Copies that say administrator with every right spelt out: one with no id, one whose id no
    // row has, one whose row was deleted since.
    domain::SessionUser no_id = w.admin, unknown_id = w.admin, gone = w.admin;
    no_id.id = 0;
    // Far beyond the few users stored here: with an administrator id of 1 this gives 100001.
    unknown_id.id = w.admin.id + 100000;
    // Iterates over pointers so that the copies themselves are changed. With every permission
    // filled in, a refusal can't come from a right missing in the copy.
    for (domain::SessionUser* u : {&no_id, &unknown_id, &gone}) {
        u->permissions = domain::PermissionSet(domain::ALL_PERMISSIONS.begin(), domain::ALL_PERMISSIONS.end());
    }
    // Only the id is taken from the deleted user; the username and permissions in gone still come
    // from the administrator's copy.
    gone.id = in_session([&](Session& s) {
        const std::int64_t id =
            tt::add_user(s, tt::role_id(s, "admin"), "admin", "gone", w.org).id;
        db::soft_delete(s, models::user(), id);
        return id;
    });

    using Call = std::function<void(Session&, const domain::SessionUser&)>;
    // No flags per role here: whether a call is allowed depends on the caller alone, and is kept
    // in the callers list.
    struct Row {
        const char* service;
        const char* right;
        Call call;
    };
    const std::vector<Row> table = {
        {"customers::create_customer with a price list", "manage_catalog",
         [&](Session& s, const domain::SessionUser& u) {
             services::customers::create_customer(s, u, {.name = "Bia", .price_list_id = w.list});
         }},
        {"stock::adjust_stock", "stock_adjust",
         [&](Session& s, const domain::SessionUser& u) { services::stock::adjust_stock(s, u, w.product, 5); }},
        {"payments::set_method_active", "manage_settings",
         [&](Session& s, const domain::SessionUser& u) { services::payments::set_method_active(s, u, w.method, false); }},
        {"organization_logo::clear_company_logo", "manage_settings",
         [&](Session& s, const domain::SessionUser& u) {
             Record org = *db::get(s, models::organization(), w.org);
             services::organization_logo::clear_company_logo(s, u, org);
         }},
    };
    // The stored administrator is the control. The same call with the same arguments must pass for
    // it, so the other three refusals come from the missing row and not from the arguments.
    const std::vector<std::pair<const domain::SessionUser*, bool>> callers = {
        {&w.admin, true}, {&no_id, false}, {&unknown_id, false}, {&gone, false}};
    for (const Row& row : table) {
        for (const auto& [caller, allowed] : callers) {
            // The id is part of the trace because all four callers share the username "admin".
            SCOPED_TRACE(std::string(row.service) + " by " + caller->username + " id " + std::to_string(caller->id));
            std::string refused;
            try {
                in_session([&](Session& s) {
                    // A failed ASSERT returns from this lambda only, so the service call is
                    // skipped but the loops go on.
                    ASSERT_NE(Session::current(), nullptr);
                    row.call(s, *caller);
                    // Reached only when the call returned normally. The exception leaves
                    // in_session and ends in the std::exception handler, so refused stays empty
                    // and the call counts as allowed.
                    throw std::runtime_error("rolled back");  // each call on the same rows
                });
            } catch (const domain::PermissionError& e) {
                refused = e.code();
            } catch (const std::exception&) {
                // Past the check.
            }
            EXPECT_EQ(refused, allowed ? "" : row.right);
        }
    }
}

// The settings screen calls its file-level services with no unit of work open (several on a
// worker): the stored user still decides (the host switch's save is tested with the host). The program's own database is the test database here,
// as the saved connection setting of a data directory of its own names it.
TEST_P(RightsTest, OutsideAUnitOfWorkTheStoredUserStillDecides) {
    tt::ScopedDataDir data;
    // Filled only for the two SQLite backends, one with the variable set to "1" and one with no
    // value; otherwise it stays empty. It lives at test scope because the engine is opened further
    // down.
    std::optional<tt::ScopedEnv> plain;
    if (GetParam() == tt::DbBackend::sqlite_plain) plain.emplace("TAVRIN_DB_PLAIN", "1");
    if (GetParam() == tt::DbBackend::sqlite_encrypted) plain.emplace("TAVRIN_DB_PLAIN", std::nullopt);
    // Must come before get_engine, so that the engine opened there is the one for the backend
    // under test.
    db::save_db_config(on_server() ? database().mysql_config() : db::default_sqlite_config());
    // Locals are destroyed in reverse order: first the engine handle, then this reset, then the
    // environment setting and the data directory. The destructor also runs when an ASSERT ends the
    // test early.
    struct ResetEngine {
        ~ResetEngine() { db::reset_engine(); }
    } reset_engine;
    const auto engine = db::get_engine(true);
    db::init_db(*engine);
    // Five signed-in copies that look alike in role; what differs is the stored state behind each.
    struct World {
        domain::SessionUser kept, deactivated, revoked, deleted, unsaved;
    };
    // Uses the program's engine and not in_session, since the services below are given no session
    // and must find these users by themselves.
    const World w = db::session_scope(*engine, [](Session& s) {
        World out;
        const std::int64_t org = tt::add_row(s, models::organization(), {{"name", "Shop"}});
        const std::int64_t loc = tt::add_row(s, models::location(), {{"organization_id", org}, {"name", "A"}});
        const std::int64_t admin = tt::role_id(s, "admin");
        out.kept = tt::add_user(s, admin, "admin", "kept", org, loc);
        out.deactivated = tt::add_user(s, admin, "admin", "deactivated", org, loc);
        out.revoked = tt::add_user(s, admin, "admin", "revoked", org, loc);
        out.deleted = tt::add_user(s, admin, "admin", "deleted", org, loc);
        // Changes the stored row only. The copy in out was taken before, which is the situation of
        // a user deactivated while signed in.
        db::update(s, models::user(), out.deactivated.id, Record{{"is_active", false}});
        // Writes one override per permission: is_granted is false for manage_settings and true for
        // any other code. The refusal thus hangs on that single right and not on a user stripped
        // of all rights.
        for (const std::string& code : domain::ALL_PERMISSIONS) {
            db::insert(s, models::user_permission(),
                       Record{{"user_id", out.revoked.id}, {"permission", code}, {"is_granted", code != "manage_settings"}});
        }
        db::soft_delete(s, models::user(), out.deleted.id);
        out.unsaved = out.kept;  // a copy made in the program, with no stored row behind it
        out.unsaved.id = 0;
        return out;
    });
    const fs::path image = data.root() / "logo.png";
    std::ofstream(image, std::ios::binary) << tt::png_header(8, 8);
    db::DatabaseConfig unreachable;
    unreachable.host = "127.0.0.1";
    unreachable.port = 1;

    using Call = std::function<void(const domain::SessionUser&)>;
    namespace logo = services::organization_logo;
    // All nine services expect the same right, so it is written once in the expectation below and
    // not per entry. An entry for a service with another right would need a column for it.
    const std::vector<std::pair<const char*, Call>> services_called = {
        {"db_backup::save_backup_config", [](const auto& u) { services::db_backup::save_backup_config(u, {}); }},
        {"db_backup::backup_now", [&](const auto& u) { services::db_backup::backup_now(u, data.root() / "dumps"); }},
        {"settings::export_sqlite_backup", [](const auto& u) { services::settings::export_sqlite_backup(u); }},
        {"settings::import_language_pack",
         [&](const auto& u) { services::settings::import_language_pack(u, data.root() / "missing.zip"); }},
        {"organization_logo::store_company_logo", [&](const auto& u) { logo::store_company_logo(u, image); }},
        {"organization_logo::store_footer_banner", [&](const auto& u) { logo::store_footer_banner(u, image); }},
        {"organization_logo::store_signature", [&](const auto& u) { logo::store_signature(u, image); }},
        {"runtime::switch_database", [&](const auto& u) { services::runtime::switch_database(u, unreachable, false); }},
        {"sync::pair_terminal",
         [](const auto& u) { sync::pair_terminal(u, "http://127.0.0.1:1", "till", "1234", {}, std::chrono::milliseconds(200)); }},
    };
    const std::vector<std::pair<const domain::SessionUser*, bool>> callers = {
        {&w.kept, true}, {&w.deactivated, false}, {&w.revoked, false}, {&w.deleted, false}, {&w.unsaved, false}};
    // The precondition of the whole loop: with a unit of work still open, the calls would test the
    // other case. A failure stops the test here.
    ASSERT_EQ(Session::current(), nullptr);
    for (const auto& [service, call] : services_called) {
        for (const auto& [caller, allowed] : callers) {
            SCOPED_TRACE(std::string(service) + " by " + caller->username + " id " + std::to_string(caller->id));
            std::string refused;
            try {
                call(*caller);  // every signed-in copy says administrator
            } catch (const domain::PermissionError& e) {
                refused = e.code();
            } catch (const std::exception&) {
                // Past the check: whatever the operation itself made of the call.
            }
            // The caller "revoked" must give "manage_settings" for each service, and "kept" the
            // empty string, even if its operation then fails for another reason, such as the
            // missing archive.
            EXPECT_EQ(refused, allowed ? "" : "manage_settings");
        }
    }
}

// Supplies the backend parameter that GetParam returns; GoogleTest runs TEST_P bodies only for a
// suite that has been instantiated.
TAVRIN_DB_TEST_SUITE(RightsTest);

}  // namespace
