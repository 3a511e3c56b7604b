/*
 * Saves the default SQLite setting, opens the process-wide engine, sets up the schema and then
 * seeds an administrator; the steps run in that order because the rows need their tables.
 */
#include "support_db/program_db.hpp"

#include "support_db/rows.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"

namespace tavrin::testing {

ProgramDatabase::ProgramDatabase() {
    db::save_db_config(db::default_sqlite_config());
    const auto engine = db::get_engine(true);
    db::init_db(*engine);
    // The organisation is inserted first because the user row carries its id.
    admin_ = db::session_scope(*engine, [](db::Session& s) {
        domain::SessionUser u;
        u.organization_id = add_row(s, db::models::organization(), {{"name", "Shop"}});
        u.id = add_user(s, role_id(s, domain::ROLE_ADMIN), domain::ROLE_ADMIN, "program-admin", u.organization_id).id;
        u.username = "program-admin";
        u.role_code = std::string(domain::ROLE_ADMIN);
        return u;
    });
}

ProgramDatabase::~ProgramDatabase() { db::reset_engine(); }

}  // namespace tavrin::testing
