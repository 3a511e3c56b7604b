// A throwaway database on the MariaDB test server for tests that connect through the saved
// connection setting (first connection, whole till days).
#pragma once

#include "support/test_env.hpp"
#include "tavrin/db/db_config.hpp"

#include <string>

namespace tavrin::testing {

// A connection setting for `database` on the test server (backend and `configured` left as
// they are by default).
db::DatabaseConfig server_config(const MysqlTestServer& server, const std::string& database);

// A connection setting for a fresh, uniquely named database on the test server. When it goes
// away, however the test ends, the process-wide engine is reset and the database dropped.
class ScopedServerDatabase {
public:
    ScopedServerDatabase(const MysqlTestServer& server, const std::string& prefix);
    ~ScopedServerDatabase();
    ScopedServerDatabase(const ScopedServerDatabase&) = delete;
    ScopedServerDatabase& operator=(const ScopedServerDatabase&) = delete;

    const db::DatabaseConfig& config() const { return cfg_; }

private:
    db::DatabaseConfig cfg_;
};

}  // namespace tavrin::testing
