// Sync between a host and a fresh terminal: the host's API on a MariaDB database (the server
// named by TAVRIN_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD) with a catalogue of 100,000 products,
// served over plain HTTP on loopback, and one terminal on an encrypted local file in this
// process.
//
// - FirstPull: the terminal's first cycle, which pulls the whole catalogue and rebuilds its stock;
// - FirstPullFloorFetch and FirstPullFloorInsert, its floor: the same pages fetched and parsed
//   with no database writes, then their rows bulk-inserted into a fresh encrypted file directly
//   (keys given, references looked up in memory); the second reports the pull's time over the
//   floor's sum ("pull_over_floor");
// - PushSales: a cycle that pushes 1,000 sales of 10 lines with their payments;
// - EmptyCycle: a cycle with nothing to do;
// - EmptyCycleAsTheProgramRunsIt: the same over HTTPS with the host's own certificate, the
//   settings' status written, as the background loop runs it; beside it "sync_write_ms", one
//   synchronous 4 kB write in the same folder, and "status_ms", the settings' status write alone.
// PushSales also counts "served_back", the host's log entries of what the till pushed that the
// till's own pulls are served (none: a push costs its upload only).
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
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/pairing.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/secure_file.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
    // Seconds the first pull and the floor's fetch took, and the pages the fetch kept.
    double pull_s = 0, fetch_s = 0;
    std::vector<std::pair<std::string, nlohmann::json>> pages;

    World() {
        const auto named = bench::test_server();
        if (!named) {
            why_not = "TAVRIN_TEST_MYSQL_HOST is not set";
            return;
        }
        server = *named;
        database = "tavrin_bench_sync_" + std::to_string(::getpid());
        host = bench::create_server_database(server, database);
        seed_host();

        terminal = std::make_unique<bench::ScratchDatabase>(bench::ScratchOptions{"tavrin_bench_sync", "bench-passphrase"});
        till = terminal->engine;

        sync::server::ServerOptions srv;
        srv.port = 0;
        srv.bind_address = "127.0.0.1";
        srv.engine = host;
        srv.plain_http = true;
        sync::server::start_sync_server(srv);
        domain::SessionUser pairing;
        pairing.username = "gerente";
        pairing.role_code = "admin";
        sync::pair_terminal(pairing, "http://127.0.0.1:" + std::to_string(sync::server::server_port()), "Bench", "1234");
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
        if (!database.empty()) bench::drop_server_database(server, database);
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
        const auto start = bench::Clock::now();
        const auto r = w.cycle();
        w.pull_s = std::chrono::duration<double>(bench::Clock::now() - start).count();
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
        state.counters["pulled"] = r.pulled;
    }
    memory_counters(state);
}
BENCHMARK(BM_FirstPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double seconds_since(bench::Clock::time_point start) {
    return std::chrono::duration<double>(bench::Clock::now() - start).count();
}

void BM_FirstPullFloorFetch(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    std::int64_t records = 0;
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        sync::SyncClient client;
        for (std::string_view entity : sync::SYNC_ENTITY_ORDER) {
            std::int64_t after = 0;
            for (;;) {
                nlohmann::json page = client.pull_changes(entity, after, sync::PULL_PAGE_SIZE);
                const std::int64_t last = page.value("last_seq", after);
                const std::size_t n = page["records"].size();
                records += static_cast<std::int64_t>(n);
                if (n > 0) w.pages.emplace_back(std::string(entity), std::move(page["records"]));
                if (n < static_cast<std::size_t>(sync::PULL_PAGE_SIZE) || last == after) break;
                after = last;
            }
        }
        w.fetch_s = seconds_since(start);
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_FirstPullFloorFetch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A JSON scalar as the value to bind.
db::Value bound(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.dump();
    return {};
}

void BM_FirstPullFloorInsert(benchmark::State& state) {
    World& w = world();
    if (w.why_not || w.pages.empty()) {
        state.SkipWithError(w.why_not ? w.why_not->c_str() : "no pages fetched");
        return;
    }
    bench::ScratchDatabase floor({"tavrin_bench_floor", "bench-passphrase", bench::ScratchOptions::DataDir::untouched});
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        // Each entity's keys and the ids they got, for the references of later rows.
        std::map<std::string, std::unordered_map<std::string, std::int64_t>, std::less<>> ids;
        db::session_scope(*floor.engine, [&](Session& s) {
            for (std::size_t i = 0; i < w.pages.size();) {
                const std::string& entity = w.pages[i].first;
                const sync::SyncEntity& info = sync::get_entity(entity);
                std::vector<std::string> columns = {"id", info.key_field, "created_at", "updated_at"};
                if (info.soft_delete) columns.push_back("deleted_at");
                auto listed = [&](const std::string& name) {
                    return std::find(columns.begin(), columns.end(), name) != columns.end();
                };
                std::vector<const db::Column*> fields;
                for (const db::Column* c : info.field_columns()) {
                    if (!listed(c->name)) fields.push_back(c);
                    if (!listed(c->name)) columns.push_back(c->name);
                }
                std::vector<sync::EntityRef> refs;
                for (const auto& ref : info.refs) {
                    if (!listed(ref.column)) refs.push_back(ref);
                    if (!listed(ref.column)) columns.push_back(ref.column);
                }
                auto& mine = ids[entity];
                bench::Bulk b(s, info.model->name, columns);
                for (; i < w.pages.size() && w.pages[i].first == entity; ++i) {
                    for (const nlohmann::json& rec : w.pages[i].second) {
                        const std::int64_t id = static_cast<std::int64_t>(mine.size()) + 1;
                        const std::string key = rec.value("public_id", std::string());
                        mine.emplace(key, id);
                        db::Params row{id, key, bound(rec["created_at"]), bound(rec["updated_at"])};
                        if (info.soft_delete) row.push_back(bound(rec["deleted_at"]));
                        const nlohmann::json& f = rec["fields"];
                        for (const db::Column* c : fields) {
                            auto it = f.find(c->name);
                            row.push_back(it == f.end() ? db::Value{} : bound(*it));
                        }
                        const nlohmann::json& given = rec["refs"];
                        for (const auto& ref : refs) {
                            db::Value v;
                            auto it = given.find(ref.record_key);
                            if (it != given.end() && it->is_string()) {
                                const auto& target = ids[ref.entity];
                                if (auto t = target.find(it->get<std::string>()); t != target.end()) v = t->second;
                            }
                            row.push_back(std::move(v));
                        }
                        b.add(std::move(row));
                    }
                }
            }
        });
        const double insert_s = seconds_since(start);
        state.counters["floor_sum_s"] = w.fetch_s + insert_s;
        if (w.pull_s > 0) state.counters["pull_over_floor"] = w.pull_s / (w.fetch_s + insert_s);
    }
}
BENCHMARK(BM_FirstPullFloorInsert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PushSales(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        w.queue_sales();
        const std::int64_t before = db::session_scope(*w.host, [](Session& s) {
            return s.query_one("SELECT value FROM sync_change_seq WHERE id = 1")->get_int(0);
        });
        state.ResumeTiming();
        const auto r = w.cycle();
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
        state.counters["pushed"] = r.pushed;
        state.counters["pulled"] = r.pulled;
        // What the till's pulls after the push are served of its own records.
        sync::SyncClient client;
        std::int64_t served = 0;
        for (const char* entity : {"sales", "sale_lines", "payments"}) {
            served += static_cast<std::int64_t>(client.pull_changes(entity, before, sync::PULL_PAGE_SIZE)["records"].size());
        }
        state.counters["served_back"] = static_cast<double>(served);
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

void BM_EmptyCycleAsTheProgramRunsIt(benchmark::State& state) {
    World& w = world();
    if (w.why_not) {
        state.SkipWithError(w.why_not->c_str());
        return;
    }
    // The host serves HTTPS with its own certificate, as it does unless told otherwise; the
    // till pairs with it again and pins it.
    const std::filesystem::path tls = std::filesystem::temp_directory_path() / ("tavrin_bench_sync_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(tls);
    sync::server::stop_sync_server();
    sync::server::ServerOptions srv;
    srv.port = 0;
    srv.bind_address = "127.0.0.1";
    srv.engine = w.host;
    srv.plain_http = false;
    srv.tls_dir = tls;
    if (!sync::server::start_sync_server(srv)) {
        state.SkipWithError("the HTTPS host did not start");
        return;
    }
    domain::SessionUser pairing;
    pairing.username = "gerente";
    pairing.role_code = "admin";
    sync::pair_terminal(pairing, "https://127.0.0.1:" + std::to_string(sync::server::server_port()), "Bench", "1234");
    sync::CycleOptions o;
    o.engine = w.till;  // the settings' status is written, as the loop does
    sync::run_sync_once(o);  // the new pairing's number reserve
    double write_ms = 0, status_ms = 0;
    for (auto _ : state) {
        const auto r = sync::run_sync_once(o);
        if (r.errors != 0) state.SkipWithError(r.message.c_str());
        state.PauseTiming();
        write_ms += std::chrono::duration<double, std::milli>(bench::one_synchronous_write(w.terminal->dir)).count();
        // What one write of the settings file costs (the cycle writes it only when the status
        // changes in substance), timed on a copy so the cycles see the file as the program leaves it.
        const std::string settings = utils::read_file(sync::config_path()).value_or("{}");
        const auto start = bench::Clock::now();
        utils::write_private_file(w.terminal->dir / "settings-write-probe.json", settings);
        status_ms += std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["sync_write_ms"] = write_ms / static_cast<double>(state.iterations());
    state.counters["settings_write_ms"] = status_ms / static_cast<double>(state.iterations());
    std::filesystem::remove_all(tls);
}
BENCHMARK(BM_EmptyCycleAsTheProgramRunsIt)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
