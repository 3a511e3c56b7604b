#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/setup_lock.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tavrin::db;

// A lock whose own link is gone by the time it is given back (the link of a stopped statement is
// cut when the server does not answer the stop) goes back over a new connection: left to its
// lease, it would keep the next holder (the next index build) waiting for as long as the lease.
TEST(ClusterLockTest, ALockWhoseLinkIsGoneIsGivenBackToTheNextHolder) {
    TAVRIN_REQUIRE_MYSQL(server);
    DatabaseConfig cfg = tavrin::testing::server_config(server, tavrin::testing::unique_database_name("lock"));
    ensure_database_exists(cfg);
    auto admin = open_mysql(mysql_options_for(cfg));
    {
        auto holder = open_mysql(mysql_options_for(cfg));
        const ClusterLock held(*holder, "search_index", std::chrono::minutes(10), std::chrono::seconds(5));
        const std::int64_t id = holder->query("SELECT CONNECTION_ID()").front().get_int(std::size_t{0});
        // The server's own number for the connection, never outside input.
        admin->execute_script("KILL CONNECTION " + std::to_string(id));
    }
    // The lease had ten minutes left: only a lock given back is granted within the five seconds.
    EXPECT_NO_THROW({ const ClusterLock next(*admin, "search_index", std::chrono::minutes(10), std::chrono::seconds(5)); });
    const auto row = admin->query("SELECT holder FROM tavrin_locks WHERE name = 'search_index'");
    ASSERT_EQ(row.size(), 1U);
    EXPECT_TRUE(row.front().is_null(std::size_t{0}));
    admin->execute_script("DROP DATABASE `" + cfg.database + "`");
}
