// Tills making a new database ready through different nodes of the cluster at the same moment:
// one sets it up while the others wait, wherever they connect, and every one finds it ready,
// the demo shop seeded once and the search index built once.
#include "support_db/rows.hpp"
#include "tavrin/cluster/cluster.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/search_index.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace {

namespace db = tavrin::db;
namespace runtime = tavrin::services::runtime;
using tavrin::testing::count_rows;

TEST(ClusterStart, FirstStartsThroughTwoNodesAtOnceSetTheDatabaseUpOnce) {
    TAVRIN_REQUIRE_GALERA(cluster);
    tavrin::testing::ScopedDataDir data;
    constexpr int TRIALS = 3;
    for (int trial = 0; trial < TRIALS; ++trial) {
        tavrin::testing::ClusterDatabase database(cluster);
        // Two tills through each of two nodes.
        std::vector<std::shared_ptr<db::Engine>> engines;
        for (int i = 0; i < 4; ++i) engines.push_back(database.engine(static_cast<std::size_t>(i % 2)));
        std::latch start(static_cast<std::ptrdiff_t>(engines.size()));
        std::vector<std::string> errors(engines.size());
        std::vector<std::thread> tills;
        for (std::size_t i = 0; i < engines.size(); ++i) {
            tills.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    runtime::set_up_database(*engines[i], {}, true);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        }
        for (auto& t : tills) t.join();
        for (std::size_t i = 0; i < engines.size(); ++i) EXPECT_EQ(errors[i], "") << "trial " << trial << ", till " << i;
        for (std::size_t node = 0; node < 2; ++node) {
            tavrin::testing::wait_for_node(cluster, node);
            db::session_scope(*engines[node], [&](db::Session& s) {
                EXPECT_EQ(count_rows(s, "organizations"), 1) << "trial " << trial << ", node " << node;
                EXPECT_EQ(count_rows(s, "currencies WHERE code = ?", {std::string("MZN")}), 1) << "trial " << trial;
                EXPECT_GT(count_rows(s, "users"), 0) << "trial " << trial;
                EXPECT_GT(count_rows(s, "products"), 0) << "trial " << trial;
                EXPECT_TRUE(tavrin::services::search_index::is_current(s)) << "trial " << trial;
                EXPECT_EQ(count_rows(s, "information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE ?",
                                     {std::string("product\\_search\\_%fill%")}),
                          0)
                    << "a fill table was left behind";
                EXPECT_EQ(count_rows(s, "tavrin_locks WHERE holder IS NOT NULL"), 0) << "a lock was left held";
            });
        }
        for (auto& e : engines) e->dispose();
    }
}

}  // namespace
