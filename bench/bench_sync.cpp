// Sync between a host and a fresh terminal: the host's API on a MariaDB database (the server
// named by TAVRIN_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD) with a catalogue of 100,000 products,
// served over plain HTTP on loopback, and one terminal on an encrypted local file in this
// process.
//
// - FirstPull: the terminal's first cycle, which pulls the whole catalogue and rebuilds its stock;
// - PushSales: a cycle that pushes 1,000 sales of 10 lines with their payments;
// - EmptyCycle: a cycle with nothing to do.
// The counters report the process's resident memory (host and terminal together) afterwards.
#include "bench_support.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

namespace {

namespace models = tavrin::db::models;
using namespace tavrin;
using db::Session;

constexpr int PRODUCTS = 100'000;
constexpr int SALES = 1'000;
constexpr int LINES = 10;

double rss_mib(const char* field) { return static_cast<double>(bench::proc_status_kb(field)) / 1024.0; }

struct World {
    std::optional<std::string> why_not;
    db::MysqlOptions server;
    std::string database;
    std::shared_ptr<db::Engine> host;
    std::shared_ptr<db::Engine> till;
    std::unique_ptr<bench::ScratchDatabase> terminal;  // the till's data folder and file
    std::int64_t till_location = 0, till_cashier = 0, till_product = 0, till_org = 0;

    World() {
        const auto named = bench::test_server();
        if (!named) {
            why_not = "TAVRIN_TEST_MYSQL_HOST is not set";
            return;
        }
        server = *named;
        database = "tavrin_bench_sync_" + std::to_string(::getpid());
        db::open_mysql(server)->execute_script("CREATE DATABASE " + database +
                                               " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        db::MysqlOptions o = server;
        o.database = database;
        host = db::make_mysql_engine(o);
        db::init_db(*host);
        seed_host();

        terminal = std::make_unique<bench::ScratchDatabase>(bench::ScratchOptions{"tavrin_bench_sync", "bench-passphrase"});
        till = terminal->engine;

        sync::server::ServerOptions srv;
        srv.port = 0;
        srv.bind_address = "127.0.0.1";
        srv.engine = host;
        srv.plain_http = true;
        sync::server::start_sync_server(srv);
        sync::pair_terminal("http://127.0.0.1:" + std::to_string(sync::server::server_port()), "Bench", "gerente", "1234");
    }

    void seed_host() {
        db::session_scope(*host, [](Session& s) {
            auto org = db::insert(s, models::organization(), {{"name", "Shop"}});
            db::insert(s, models::location(), {{"organization_id", org.id()}, {"name", "Main"}, {"is_default", true}});
            db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            auto role = db::insert(s, models::role(), {{"code", "manager"}, {"name_key", "common.role_manager"}});
            db::insert(s, models::user(), {{"organization_id", org.id()}, {"role_id", role.id()}, {"username", "gerente"},
                                           {"display_name", "Gerente"}, {"pin_hash", services::auth::hash_pin("1234")},
                                           {"is_active", true}});
            bench::Bulk b(s, "products", {"organization_id", "name", "sku", "sell_price_minor", "public_id"});
            for (int i = 0; i < PRODUCTS; ++i) {
                b.add({org.id(), "Product " + std::to_string(i), "SKU" + std::to_string(i), std::int64_t{100 + i % 1000},
                       utils::new_uuid()});
            }
        });
    }

    ~World() {
        sync::server::stop_sync_server();
        if (till) till->dispose();
        if (host) host->dispose();
        if (!database.empty()) {
            try {
                db::open_mysql(server)->execute_script("DROP DATABASE IF EXISTS " + database);
            } catch (...) {
            }
        }
        terminal.reset();
    }

    sync::SyncResult cycle() {
        sync::CycleOptions o;
        o.engine = till;
        o.write_status = false;
        return sync::run_sync_once(o);
    }

    // 1,000 completed sales of 10 lines and a payment each, queued as a till queues them.
    void queue_sales() {
        db::session_scope(*till, [](Session& s) {
            const auto org = s.query_one("SELECT id FROM organizations")->get_int(0);
            const auto loc = s.query_one("SELECT id FROM locations")->get_int(0);
            const auto user = s.query_one("SELECT id FROM users")->get_int(0);
            const auto product = s.query_one("SELECT id FROM products ORDER BY id")->get_int(0);
            for (int i = 0; i < SALES; ++i) {
                auto sale = db::insert(s, models::sale(), {{"organization_id", org}, {"location_id", loc},
                                                           {"number", "B-" + std::to_string(i)}, {"cashier_id", user},
                                                           {"total_minor", std::int64_t{1000}}});
                sync::enqueue(s, "sales", sale.get_text("public_id"));
                for (int l = 0; l < LINES; ++l) {
                    auto line = db::insert(s, models::sale_line(), {{"sale_id", sale.id()}, {"product_id", product},
                                                                    {"description", "item"}, {"qty", std::int64_t{1}},
                                                                    {"unit_price_minor", std::int64_t{100}}});
                    sync::enqueue(s, "sale_lines", line.get_text("public_id"));
                }
                auto pay = db::insert(s, models::payment(), {{"sale_id", sale.id()}, {"method_code", "cash"},
                                                             {"amount_minor", std::int64_t{1000}}});
                sync::enqueue(s, "payments", pay.get_text("public_id"));
            }
        });
    }
};

World& world() {
    static World w;
    return w;
}

void memory_counters(benchmark::State& state) {
    state.counters["rss_mib"] = rss_mib("VmRSS:");
    state.counters["peak_rss_mib"] = rss_mib("VmHWM:");
}

void BM_FirstPull(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    for (auto _ : state) {
        const auto r = w.cycle();
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
        state.counters["pulled"] = r.pulled;
    }
    memory_counters(state);
}
BENCHMARK(BM_FirstPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PushSales(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        w.queue_sales();
        state.ResumeTiming();
        const auto r = w.cycle();
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
        state.counters["pushed"] = r.pushed;
    }
    memory_counters(state);
}
BENCHMARK(BM_PushSales)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EmptyCycle(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    w.cycle();  // whatever the push brought back
    for (auto _ : state) {
        const auto r = w.cycle();
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
    }
    memory_counters(state);
}
BENCHMARK(BM_EmptyCycle)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
