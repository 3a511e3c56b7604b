/*
 * Builds connection settings for the test server and ties a uniquely named database to an object's
 * lifetime; the constructor only fills in the setting and creates nothing on the server.
 */
#include "support_db/server_db.hpp"

#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"

#include <gtest/gtest.h>

namespace tavrin::testing {

db::DatabaseConfig server_config(const MysqlTestServer& server, const std::string& database) {
    db::DatabaseConfig cfg;
    cfg.host = server.host;
    cfg.port = server.port;
    cfg.user = server.user;
    cfg.password = server.password;
    cfg.database = database;
    return cfg;
}

ScopedServerDatabase::ScopedServerDatabase(const MysqlTestServer& server, const std::string& prefix)
    : cfg_(server_config(server, unique_database_name(prefix))) {
    cfg_.backend = "mysql";
}

ScopedServerDatabase::~ScopedServerDatabase() {
    db::reset_engine();
    // An exception must not leave a destructor, so a failed drop becomes a test failure.
    try {
        // Connects with no database selected.
        auto admin = db::open_mysql(db::mysql_options_for(cfg_, false));
        admin->execute_script("DROP DATABASE IF EXISTS " + db::quote_identifier(db::Backend::mysql, cfg_.database));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "could not drop " << cfg_.database << ": " << e.what();
    }
}

}  // namespace tavrin::testing
