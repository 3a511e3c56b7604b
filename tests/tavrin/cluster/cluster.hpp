// The test cluster of several server nodes named by TAVRIN_TEST_GALERA_NODES
// ("host:port,host:port,..."), _USER, _PASSWORD and _DIR (scripts/test-galera), and a fresh
// database on it, reached through each node by an engine of its own. Without a cluster the
// tests skip, unless one is required (TAVRIN_REQUIRE_GALERA=1), when they fail.
#pragma once

#include "support/test_env.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

struct ClusterNode {
    std::string host;
    int port = 0;
};

struct TestCluster {
    std::vector<ClusterNode> nodes;
    std::string user;
    std::string password;
    std::string dir;  // the folder scripts/test-galera started it in
};

inline std::optional<TestCluster> galera_test_cluster() {
    const char* nodes = std::getenv("TAVRIN_TEST_GALERA_NODES");
    if (nodes == nullptr || *nodes == '\0') return std::nullopt;
    TestCluster c;
    std::stringstream list(nodes);
    for (std::string item; std::getline(list, item, ',');) {
        const auto colon = item.rfind(':');
        if (colon == std::string::npos) continue;
        c.nodes.push_back({item.substr(0, colon), std::atoi(item.c_str() + colon + 1)});
    }
    const char* user = std::getenv("TAVRIN_TEST_GALERA_USER");
    const char* password = std::getenv("TAVRIN_TEST_GALERA_PASSWORD");
    const char* dir = std::getenv("TAVRIN_TEST_GALERA_DIR");
    c.user = user ? user : "root";
    c.password = password ? password : "";
    c.dir = dir ? dir : "";
    if (c.nodes.size() < 2) return std::nullopt;
    return c;
}

inline bool galera_required() {
    const char* v = std::getenv("TAVRIN_REQUIRE_GALERA");
    return v != nullptr && std::string(v) == "1";
}

inline db::MysqlOptions node_options(const TestCluster& c, std::size_t node, const std::string& database) {
    db::MysqlOptions o;
    o.host = c.nodes.at(node).host;
    o.port = c.nodes.at(node).port;
    o.user = c.user;
    o.password = c.password;
    o.database = database;
    return o;
}

// A uniquely named database made through the first node, dropped at the end.
class ClusterDatabase {
public:
    explicit ClusterDatabase(TestCluster cluster) : cluster_(std::move(cluster)), name_(unique_database_name("tavrin_c")) {
        db::open_mysql(node_options(cluster_, 0, ""))
            ->execute_script("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        // The other nodes apply it a moment later: a till there must find it. A node that is
        // down (another test killed it) gets it when it comes back.
        for (std::size_t n = 1; n < cluster_.nodes.size(); ++n) {
            std::unique_ptr<db::Connection> c;
            try {
                c = db::open_mysql(node_options(cluster_, n, ""));
            } catch (const db::DbError&) {
                continue;
            }
            c->execute_script("SET SESSION wsrep_sync_wait = 1");
            c->query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", {name_});
        }
    }
    ~ClusterDatabase() {
        for (std::size_t n = 0; n < cluster_.nodes.size(); ++n) {
            try {
                db::open_mysql(node_options(cluster_, n, ""))->execute_script("DROP DATABASE IF EXISTS `" + name_ + "`");
                return;
            } catch (...) {  // that node is down: another one drops it
            }
        }
    }
    ClusterDatabase(const ClusterDatabase&) = delete;
    ClusterDatabase& operator=(const ClusterDatabase&) = delete;

    // An engine (a till's connection pool) through node `node`.
    std::shared_ptr<db::Engine> engine(std::size_t node) const {
        return db::make_mysql_engine(node_options(cluster_, node, name_));
    }
    const std::string& name() const { return name_; }
    const TestCluster& cluster() const { return cluster_; }

private:
    TestCluster cluster_;
    std::string name_;
};

// Returns once node `node` has applied everything the cluster committed before the call (a node
// applies other nodes' writes a moment after their commit); units of work through it from then
// on read all of it. The wait is taken at a statement outside a transaction.
inline void wait_for_node(const TestCluster& cluster, std::size_t node) {
    const auto committed = [&](db::Connection& c) {
        const auto rows = c.query("SHOW STATUS LIKE 'wsrep_last_committed'");
        return rows.empty() ? std::int64_t{0} : static_cast<std::int64_t>(std::stoll(rows.front().get_text(1)));
    };
    std::int64_t target = 0;
    for (std::size_t n = 0; n < cluster.nodes.size(); ++n) {
        try {
            target = std::max(target, committed(*db::open_mysql(node_options(cluster, n, ""))));
        } catch (const db::DbError&) {  // a node that is down has nothing newer
        }
    }
    auto c = db::open_mysql(node_options(cluster, node, ""));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (committed(*c) < target && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavrin::testing

// In a test: skips without a cluster, fails when one is required.
#define TAVRIN_REQUIRE_GALERA(var)                                                                 \
    auto var##_opt = ::tavrin::testing::galera_test_cluster();                                     \
    if (!var##_opt) {                                                                              \
        if (::tavrin::testing::galera_required()) {                                                \
            FAIL() << "no test cluster (TAVRIN_TEST_GALERA_NODES) but one is required";            \
        }                                                                                          \
        GTEST_SKIP() << "no test cluster (TAVRIN_TEST_GALERA_NODES)";                              \
    }                                                                                              \
    const ::tavrin::testing::TestCluster& var = *var##_opt
