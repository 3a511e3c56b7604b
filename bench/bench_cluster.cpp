// Two tills selling through two nodes of a server cluster at once, each 200 sales back to back,
// beside the same run with both tills through one node: sales stored, refused (what a cashier
// would see as a busy database), units of work run again after a conflict, and sales a second.
// Each run once with both tills numbering from the one shared series row and once with each till
// numbering from blocks under its own key; and once with both tills selling the same three
// products (every two sales at once meet on a stock balance row) and once each its own three.
// Needs the cluster of scripts/test-galera (TAVRIN_TEST_GALERA_NODES, _USER, _PASSWORD);
// without one the benchmark says so and measures nothing.
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/ids.hpp"

#include "bench_support.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace db = tavrin::db;
namespace models = tavrin::db::models;
namespace sales = tavrin::services::sales;
namespace stock = tavrin::services::stock;
namespace domain = tavrin::domain;
using tavrin::bench::Clock;

constexpr int SALES_PER_TILL = 200;

struct Node {
    std::string host;
    int port = 0;
};

std::vector<Node> cluster_nodes() {
    std::vector<Node> out;
    const char* list = std::getenv("TAVRIN_TEST_GALERA_NODES");
    if (list == nullptr) return out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const auto colon = item.rfind(':');
        if (colon != std::string::npos) out.push_back({item.substr(0, colon), std::atoi(item.c_str() + colon + 1)});
    }
    return out;
}

db::MysqlOptions options(const Node& node, const std::string& database) {
    db::MysqlOptions o;
    o.host = node.host;
    o.port = node.port;
    const char* user = std::getenv("TAVRIN_TEST_GALERA_USER");
    const char* password = std::getenv("TAVRIN_TEST_GALERA_PASSWORD");
    o.user = user ? user : "root";
    o.password = password ? password : "";
    o.database = database;
    return o;
}

struct Shop {
    domain::SessionUser till[2];
    std::int64_t shift = 0;
    std::vector<std::int64_t> products;
};

domain::SessionUser add_user(db::Session& s, std::int64_t org, std::int64_t loc, std::int64_t role, const char* name) {
    domain::SessionUser u;
    u.id = db::insert(s, models::user(), {{"organization_id", org}, {"role_id", role}, {"username", name},
                                          {"display_name", name}, {"pin_hash", "0"}})
               .id();
    u.username = name;
    u.role_code = std::string(domain::ROLE_MANAGER);
    u.organization_id = org;
    u.location_id = loc;
    return u;
}

Shop open_shop(db::Engine& engine) {
    db::init_db(engine);
    // As every start makes them: each sale then waits on the summary's list to be counted.
    db::session_scope(engine, [](db::Session& s) { tavrin::services::sales_summary::ensure_tables(s); });
    return db::session_scope(engine, [](db::Session& s) {
        Shop shop;
        const std::int64_t org = db::insert(s, models::organization(), {{"name", "Shop"}}).id();
        const std::int64_t loc = db::insert(s, models::location(), {{"organization_id", org}, {"name", "A"}}).id();
        db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        const std::int64_t role =
            db::insert(s, models::role(), {{"code", std::string(domain::ROLE_MANAGER)}, {"name_key", "role"}}).id();
        shop.till[0] = add_user(s, org, loc, role, "till_a");
        shop.till[1] = add_user(s, org, loc, role, "till_b");
        for (const char* name : {"Rice", "Beans", "Tea", "Salt", "Oil", "Soap"}) {
            tavrin::services::products::Product p;
            p.name = name;
            p.sku = name;
            const std::int64_t id = tavrin::services::products::save_product(s, shop.till[0], p).id;
            stock::DeltaOptions o;
            o.allow_negative = true;
            stock::apply_delta(s, loc, id, 1'000'000, stock::REASON_RECEIVE, o);
            shop.products.push_back(id);
        }
        shop.shift = tavrin::services::shifts::open_shift(s, shop.till[0], 0).id();
        return shop;
    });
}

// range(0): how many nodes the two tills write through (1 or 2); range(1): 1 when each till
// numbers from blocks under its own key, 0 when both take the shared series row at every sale;
// range(2): 1 when each till sells products of its own, 0 when both sell the same three.
void BM_TwoTillsSelling(benchmark::State& state) {
    const std::vector<Node> nodes = cluster_nodes();
    if (nodes.size() < 2) {
        state.SkipWithError("no test cluster (TAVRIN_TEST_GALERA_NODES)");
        return;
    }
    const std::size_t through = static_cast<std::size_t>(state.range(0));
    const bool till_blocks = state.range(1) == 1;
    const bool own_goods = state.range(2) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "tavrin_bench_" + tavrin::utils::new_uuid().substr(0, 8);
        db::open_mysql(options(nodes[0], ""))->execute_script("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
        std::shared_ptr<db::Engine> engines[2] = {db::make_mysql_engine(options(nodes[0], name)),
                                                  db::make_mysql_engine(options(nodes[through == 2 ? 1 : 0], name))};
        const Shop shop = open_shop(*engines[0]);
        // The second node applies the shop a moment after its commit: the tills start once it has.
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until && db::session_scope(*engines[1], [&](db::Session& s) {
                   return s.query("SELECT id FROM shifts WHERE id = ?", {shop.shift}).empty();
               })) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::int64_t retried_before = db::units_retried();
        std::atomic<int> refused{0};
        std::mutex first_refusal_mutex;
        std::string first_refusal;
        // As in a till's program, the summary's counter runs beside the sales (through node 1).
        tavrin::services::sales_summary::start_counting(engines[0]);
        state.ResumeTiming();
        const auto started = Clock::now();
        std::vector<std::thread> tills;
        for (int t = 0; t < 2; ++t) {
            tills.emplace_back([&, t] {
                tavrin::services::documents::TillKeyScope key(till_blocks ? "till-" + std::to_string(t) : "");
                for (int n = 0; n < SALES_PER_TILL; ++n) {
                    sales::Cart cart;
                    for (int k = 0; k < 2; ++k) {
                        sales::CartLine l;
                        l.product_id = shop.products[static_cast<std::size_t>((own_goods ? 3 * t : 0) + (n + k) % 3)];
                        l.qty = 1 + k;
                        l.unit_price_minor = 150;
                        l.tax_rate = tavrin::utils::Decimal(16);
                        cart.lines.push_back(l);
                    }
                    const sales::Tender pay{"cash", 1000, std::nullopt, std::nullopt};
                    try {
                        db::session_scope(*engines[t], [&](db::Session& s) {
                            sales::complete_sale(s, shop.till[t], cart, {&pay, 1}, shop.shift);
                        });
                    } catch (const std::exception& e) {
                        if (++refused == 1) {
                            std::lock_guard lock(first_refusal_mutex);
                            first_refusal = e.what();
                        }
                    }
                }
            });
        }
        for (auto& t : tills) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.PauseTiming();
        tavrin::services::sales_summary::stop_counting();
        // Read once the node has applied every commit of the cluster (a sale committed through
        // the other node is applied here a moment later).
        const std::int64_t stored = db::session_scope(*engines[1], [](db::Session& s) {
            s.execute("SET SESSION wsrep_sync_wait = 1");
            const std::int64_t count = s.query_one("SELECT COUNT(*) FROM sales")->get_int(0);
            s.execute("SET SESSION wsrep_sync_wait = 0");
            return count;
        });
        state.counters["stored"] = static_cast<double>(stored);
        state.counters["refused"] = refused.load();
        state.counters["retried"] = static_cast<double>(db::units_retried() - retried_before);
        state.counters["sales_per_s"] = static_cast<double>(stored) / seconds;
        if (!first_refusal.empty()) state.SetLabel("first refusal: " + first_refusal);
        for (auto& e : engines) e->dispose();
        db::open_mysql(options(nodes[0], ""))->execute_script("DROP DATABASE `" + name + "`");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TwoTillsSelling)
    ->ArgsProduct({{1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"nodes", "till_blocks", "own_goods"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
