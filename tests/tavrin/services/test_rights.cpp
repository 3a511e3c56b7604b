// Every guarded service refuses, by itself, a user without its right: called as a cashier, a
// manager and an administrator, each a stored user the service reads at the call.
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/settings.hpp"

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

class RightsTest : public tt::DbTest {};

TEST_P(RightsTest, EachServiceChecksItsOwnRight) {
    tt::ScopedDataDir data;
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
    std::ofstream(image, std::ios::binary) << tt::png_header(8, 8);
    db::DatabaseConfig unreachable;  // refused by the server before anything changes
    unreachable.host = "127.0.0.1";
    unreachable.port = 1;

    using Call = std::function<void(Session&, const domain::SessionUser&)>;
    struct Row {
        const char* service;
        const char* right;  // the permission the service asks for
        Call call;
        bool cashier, manager, admin;  // allowed?
    };
    const std::vector<Row> table = {
        {"customers::create_customer with a price list", "manage_catalog",
         [&](Session& s, const domain::SessionUser& u) {
             services::customers::create_customer(s, u, {.name = "Bia", .price_list_id = w.list});
         },
         false, true, true},
        {"customers::update_customer to another price list", "manage_catalog",
         [&](Session& s, const domain::SessionUser& u) {
             services::customers::update_customer(s, u, w.customer, {.price_list_id = w.list});
         },
         false, true, true},
        {"organization_logo::store_company_logo", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::organization_logo::store_company_logo(u, image); },
         false, false, true},
        {"organization_logo::clear_company_logo", "manage_settings",
         [&](Session& s, const domain::SessionUser& u) {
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
             services::settings::import_language_pack(u, data.root() / "missing.zip");
         },
         false, false, true},
        {"runtime::switch_database", "manage_settings",
         [&](Session&, const domain::SessionUser& u) { services::runtime::switch_database(u, unreachable, false); },
         false, false, true},
    };
    for (const Row& row : table) {
        const std::pair<const domain::SessionUser*, bool> callers[] = {
            {&w.cashier, row.cashier}, {&w.manager, row.manager}, {&w.admin, row.admin}};
        for (const auto& caller : callers) {
            SCOPED_TRACE(std::string(row.service) + " as " + caller.first->role_code);
            std::string refused;
            try {
                // Inside a unit of work, as the screens call them: the rights are the stored ones.
                in_session([&](Session& s) { row.call(s, *caller.first); });
            } catch (const domain::PermissionError& e) {
                refused = e.code();
            } catch (const std::exception&) {
                // Past the check: whatever the operation itself made of the call.
            }
            EXPECT_EQ(refused, caller.second ? "" : row.right);
        }
    }
    const Record customer = in_session([&](Session& s) { return *db::get(s, models::customer(), w.customer); });
    EXPECT_EQ(customer.get_opt_int("price_list_id"), w.list);  // set by the manager, not before
}

TAVRIN_DB_TEST_SUITE(RightsTest);

}  // namespace
