// The host's first start on a catalogue that was written while nothing hosted: the change log is
// made and every synchronised row stamped in it, the work a host does before (and, since pairing
// must not wait for it, while) it serves. The catalogue is 100,000 or 1,000,000 products with a
// barcode each on a MariaDB database of its own (the server named by TAVRIN_TEST_MYSQL_HOST,
// _PORT, _USER, _PASSWORD). Each size is set up once and stamped once: a second stamping finds
// nothing to do, which the EmptyRestamp benchmark measures on the smaller catalogue; a start
// after a change of every product measures the stamping of rows that have an entry already.
// MemoryAfterStart is the host's memory after it starts as the program starts it (the database
// set up, the API listening with its log stamped, the background upkeep's work done), beside
// the process's memory before the start ("before_mib"); each step's resident memory and the
// peak during the start are counters.
#include "bench_support.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/upkeep.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/server/records.hpp"
#include "tavrin/utils/ids.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace models = tavrin::db::models;
using namespace tavrin;
using db::Session;

struct Catalogue {
    std::optional<std::string> why_not;
    db::MysqlOptions server;
    std::string database;
    std::shared_ptr<db::Engine> engine;

    explicit Catalogue(int products) {
        const auto named = bench::test_server();
        if (!named) {
            why_not = "TAVRIN_TEST_MYSQL_HOST is not set";
            return;
        }
        server = *named;
        database = "tavrin_bench_host_" + std::to_string(products) + "_" + std::to_string(::getpid());
        engine = bench::create_server_database(server, database);
        db::session_scope(*engine, [&](Session& s) {
            const auto org = db::insert(s, models::organization(), {{"name", "Shop"}}).id();
            db::insert(s, models::location(), {{"organization_id", org}, {"name", "Main"}, {"is_default", true}});
            {
                bench::Bulk b(s, "products", {"organization_id", "name", "sku", "barcode", "sell_price_minor", "public_id"});
                for (int i = 0; i < products; ++i) {
                    b.add({org, "Product " + std::to_string(i), "SKU" + std::to_string(i), bench::primary_code(i),
                           std::int64_t{100 + i % 1000}, utils::new_uuid()});
                }
            }
            bench::Bulk b(s, "product_barcodes", {"organization_id", "product_id", "code", "public_id"});
            const auto first = s.query_one("SELECT MIN(id) FROM products")->get_int(0);
            for (int i = 0; i < products; ++i) {
                b.add({org, first + i, bench::primary_code(i), utils::new_uuid()});
            }
        });
    }

    ~Catalogue() {
        if (engine) engine->dispose();
        if (!database.empty()) bench::drop_server_database(server, database);
    }

    std::int64_t stamped() {
        return db::session_scope(*engine,
                                 [](Session& s) { return s.query_one("SELECT COUNT(*) FROM sync_change_log")->get_int(0); });
    }
};

void BM_HostFirstStart(benchmark::State& state) {
    Catalogue c(static_cast<int>(state.range(0)));
    if (c.why_not) {
        state.SkipWithError(c.why_not->c_str());
        return;
    }
    for (auto _ : state) sync::server::ensure_change_log(*c.engine);
    state.counters["stamped"] = static_cast<double>(c.stamped());
}
BENCHMARK(BM_HostFirstStart)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A start after the whole catalogue changed while nothing hosted (a price update by import):
// every product's entry is stamped again.
void BM_HostStartAfterBulkChange(benchmark::State& state) {
    Catalogue c(static_cast<int>(state.range(0)));
    if (c.why_not) {
        state.SkipWithError(c.why_not->c_str());
        return;
    }
    sync::server::ensure_change_log(*c.engine);
    db::session_scope(*c.engine, [](Session& s) {
        s.execute("UPDATE products SET updated_at = ?", {db::utcnow() + std::chrono::seconds(2)});
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) sync::server::restamp_change_log(*c.engine);
}
BENCHMARK(BM_HostStartAfterBulkChange)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double rss_mib() { return static_cast<double>(bench::proc_status_kb("VmRSS:")) / 1024.0; }
double peak_mib() { return static_cast<double>(bench::proc_status_kb("VmHWM:")) / 1024.0; }

void BM_HostMemoryAfterStart(benchmark::State& state) {
    Catalogue c(static_cast<int>(state.range(0)));
    if (c.why_not) {
        state.SkipWithError(c.why_not->c_str());
        return;
    }
    bench::ScratchDatabase data({"tavrin_bench_host_mem", std::nullopt});  // the host's data folder
    for (auto _ : state) {
        // What the fill left behind is given back, and the peak counted from here.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        state.counters["before_mib"] = rss_mib();
        services::runtime::set_up_database(*c.engine, data.dir / "unused.db", false);
        state.counters["setup_mib"] = rss_mib();
        sync::server::ServerOptions o;
        o.port = 0;
        o.bind_address = "127.0.0.1";
        o.engine = c.engine;
        o.plain_http = true;
        if (!sync::server::start_sync_server(o)) state.SkipWithError("the host did not start");
        state.counters["listening_mib"] = rss_mib();
        std::atomic<bool> stop{false};
        services::upkeep::run_upkeep(*c.engine, stop);
        state.counters["upkept_mib"] = rss_mib();
        state.counters["peak_mib"] = peak_mib();
        sync::server::stop_sync_server();
    }
}
BENCHMARK(BM_HostMemoryAfterStart)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EmptyRestamp(benchmark::State& state) {
    Catalogue c(100'000);
    if (c.why_not) {
        state.SkipWithError(c.why_not->c_str());
        return;
    }
    sync::server::ensure_change_log(*c.engine);
    for (auto _ : state) sync::server::restamp_change_log(*c.engine);
}
BENCHMARK(BM_EmptyRestamp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
