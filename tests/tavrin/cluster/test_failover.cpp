// A node killed with SIGKILL while one till sells through it and another through a second node:
// every sale a till reported done is stored once on the nodes left, none twice (a sale whose
// COMMIT got no answer is looked up on the next node before it is sold again), the till of the
// killed node goes on through the next node of its setting, and the other till never stops.
#include "tavrin/cluster/cluster.hpp"
#include "tavrin/cluster/shop.hpp"
#include "support_db/rows.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace db = tavrin::db;
namespace sales = tavrin::services::sales;
using tavrin::testing::query_int;

// The node of the cluster folder's number `n` (1-based) is started again when the test ends, so
// the tests after it find the whole cluster.
class KilledNode {
public:
    KilledNode(const tavrin::testing::TestCluster& cluster, int n) : cluster_(cluster), n_(n) {}
    ~KilledNode() {
        if (!killed_) return;
        const char* script = std::getenv("TAVRIN_TEST_GALERA_SCRIPT");
        const std::string command = std::string(script) + " node-start " + cluster_.dir + " " + std::to_string(n_) +
                                    " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "node " << n_ << " did not come back";
    }
    KilledNode(const KilledNode&) = delete;
    KilledNode& operator=(const KilledNode&) = delete;

    void kill() {
        std::ifstream pid_file(cluster_.dir + "/n" + std::to_string(n_) + "/mysqld.pid");
        long pid = 0;
        pid_file >> pid;
        ASSERT_GT(pid, 0) << "no pid of node " << n_;
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        killed_ = true;
        // kill() only sends the signal: until the process is gone the node may still take the
        // COMMIT that follows and answer it, and a node that acknowledges a commit as it dies may
        // never have passed the write on. Waiting here makes the COMMIT meet a dead node.
        const std::string proc = "/proc/" + std::to_string(pid) + "/stat";
        for (;;) {
            std::ifstream stat(proc);
            std::string line;
            if (!stat || !std::getline(stat, line)) break;
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') break;  // exited, not yet reaped
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    const tavrin::testing::TestCluster& cluster_;
    int n_;
    bool killed_ = false;
};

TEST(ClusterFailover, ANodeKilledDuringSalesLosesNoPaidSaleAndStoresNoneTwice) {
    TAVRIN_REQUIRE_GALERA(cluster);
    ASSERT_GE(cluster.nodes.size(), 3u) << "a node to kill besides the two the other tests use";
    ASSERT_FALSE(cluster.dir.empty());
    ASSERT_NE(std::getenv("TAVRIN_TEST_GALERA_SCRIPT"), nullptr) << "scripts/test-galera's environment";
    tavrin::testing::ClusterDatabase database(cluster);
    const tavrin::testing::Shop shop = tavrin::testing::open_shop(*database.engine(0));
    tavrin::testing::wait_for_node(cluster, 2);
    tavrin::testing::wait_for_node(cluster, 1);

    // Till 0 works through the third node, with the second as its fall-back; till 1 through the
    // first node alone. The third node is the one killed.
    db::MysqlOptions options = tavrin::testing::node_options(cluster, 2, database.name());
    const std::vector<db::ServerNode> fallback = {{cluster.nodes[2].host, cluster.nodes[2].port},
                                                 {cluster.nodes[1].host, cluster.nodes[1].port}};
    std::shared_ptr<db::Engine> engines[2] = {db::make_mysql_engine(options, fallback), database.engine(0)};
    KilledNode third(cluster, 3);

    constexpr int SALES_PER_TILL = 40;
    constexpr int KILL_AT = 12;  // the sale of till 0 its node dies under
    std::mutex mutex;
    std::map<std::string, std::string> done[2];  // public id -> number, as each till was told
    std::vector<std::string> refused;
    std::atomic<bool> node_killed{false};
    std::atomic<int> looked_up{0};  // sales whose link was lost, looked up on the next node
    int done_after_kill = 0;
    std::vector<std::thread> tills;
    for (int t = 0; t < 2; ++t) {
        tills.emplace_back([&, t] {
            for (int n = 0; n < SALES_PER_TILL; ++n) {
                sales::Cart cart = tavrin::testing::cart_of(shop, n);
                cart.sale_public_id = tavrin::utils::new_uuid();
                const sales::Tender pay{"cash", 1000, std::nullopt, std::nullopt};
                try {
                    const sales::Sale sale = db::session_scope_stored_once(
                        *engines[t],
                        [&](db::Session& s) {
                            auto written = sales::Sale::from_record(sales::complete_sale(s, shop.till[t], cart, {&pay, 1}, shop.shift));
                            // The node dies with this sale written and its COMMIT still to go.
                            if (t == 0 && n == KILL_AT && !node_killed.exchange(true)) third.kill();
                            return written;
                        },
                        [&](db::Session& s) {
                            ++looked_up;
                            return sales::read_sale_by_public_id(s, shop.till[t].organization_id, cart.sale_public_id);
                        });
                    std::lock_guard lock(mutex);
                    done[t][sale.public_id] = sale.number;
                    if (t == 0 && n > KILL_AT) ++done_after_kill;
                } catch (const std::exception& e) {
                    std::lock_guard lock(mutex);
                    refused.push_back("till " + std::to_string(t) + " sale " + std::to_string(n) + ": " + e.what());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    for (std::thread& t : tills) t.join();

    for (const std::string& r : refused) ADD_FAILURE() << "refused: " << r;
    EXPECT_EQ(done[0].size() + done[1].size(), static_cast<std::size_t>(2 * SALES_PER_TILL));
    EXPECT_GT(done_after_kill, 0) << "the till of the killed node went on";
    EXPECT_GE(looked_up.load(), 1) << "the sale the node died under was looked up before it was sold again";
    const auto moved = db::server_node_move();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->to, cluster.nodes[1].host + ":" + std::to_string(cluster.nodes[1].port));

    // Each node left holds every sale a till was told was done, once, and no other.
    for (std::size_t node : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE("node " + std::to_string(node + 1));
        tavrin::testing::wait_for_node(cluster, node);
        auto reader = database.engine(node);
        db::session_scope(*reader, [&](db::Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), static_cast<std::int64_t>(done[0].size() + done[1].size()));
            EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales"), query_int(s, "SELECT COUNT(*) FROM sales"));
            for (const auto& till : done) {
                for (const auto& [public_id, number] : till) {
                    EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE public_id = ? AND number = ?", {public_id, number}), 1)
                        << public_id;
                }
            }
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 2 * query_int(s, "SELECT COUNT(*) FROM sales"));
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_balances b WHERE b.qty <> (SELECT COALESCE(SUM(m.qty_delta), 0) "
                                   "FROM stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)"),
                      0);
        }, db::Access::read);
        reader->dispose();
    }
    for (auto& e : engines) e->dispose();
}

}  // namespace
