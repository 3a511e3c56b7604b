// Cost of a unit of work on the encrypted local file with and without reusing open
// connections, and of many inserts through a session against bare prepared statements.
#include "tavrin/db/engine.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/db/sqlite_driver.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tavrin::db;
namespace fs = std::filesystem;

namespace {

// One encrypted database file for the whole run, removed at exit.
struct BenchFile {
    fs::path dir;
    SqliteOptions options;
    BenchFile() {
        // mkdtemp replaces the six trailing X characters in place, so the template has to be a
        // writable string, not a literal or the temporary path itself.
        std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        options.path = dir / "bench.db";
        options.passphrase = std::string(64, '7');
        // The table is created through a connection that lives only for this statement. Each
        // benchmark then opens its own from the same options.
        open_sqlite(options)->execute_script(
            "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty TEXT, at DATETIME)");
    }
    ~BenchFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call, before any timed loop. The engines and connections are locals of the
// benchmarks, so they close before the directory is removed.
BenchFile& bench_file() {
    static BenchFile f;
    return f;
}

// The insert benchmarks delete their rows before they finish a unit of work, so this counts an
// empty table and the time goes mostly to the session and connection.
void unit_of_work(Engine& engine) {
    session_scope(engine, [](Session& s) { benchmark::DoNotOptimize(s.query_one("SELECT COUNT(*) FROM items")); });
}

void BM_UnitOfWork_EncryptedPooled(benchmark::State& state) {
    auto engine = make_sqlite_engine(bench_file().options);
    for (auto _ : state) unit_of_work(*engine);
}
BENCHMARK(BM_UnitOfWork_EncryptedPooled)->Unit(benchmark::kMicrosecond);

void BM_UnitOfWork_EncryptedNoReuse(benchmark::State& state) {
    PoolOptions none;
    none.max_idle = 0;  // every unit of work opens (and keys) its own connection
    // The factory keeps its own copy of the options for each connection it opens.
    const auto options = bench_file().options;
    PooledEngine engine(Backend::sqlite, [options] { return open_sqlite(options); }, none);
    for (auto _ : state) unit_of_work(engine);
}
BENCHMARK(BM_UnitOfWork_EncryptedNoReuse)->Unit(benchmark::kMillisecond);

// Rows differ by name and by one microsecond each: i = 5 gives "item 5" and the base time plus 5
// µs.
const Params row_values(std::int64_t i) {
    return {"item " + std::to_string(i), tavrin::utils::Decimal::parse("1.250"),
            DateTime{std::chrono::microseconds{1'700'000'000'000'000LL + i}}};
}

constexpr int ROWS = 1000;
constexpr const char* INSERT = "INSERT INTO items (name, qty, at) VALUES (?, ?, ?)";

void BM_Insert1000_Session(benchmark::State& state) {
    auto engine = make_sqlite_engine(bench_file().options);
    for (auto _ : state) {
        // Inserts and DELETE share one unit of work, so each iteration starts from an empty table.
        // The DELETE is timed too.
        session_scope(*engine, [](Session& s) {
            for (int i = 0; i < ROWS; ++i) s.execute(INSERT, row_values(i));
            s.execute("DELETE FROM items");
        });
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_Insert1000_Session)->Unit(benchmark::kMillisecond);

void BM_Insert1000_BarePrepared(benchmark::State& state) {
    auto conn = open_sqlite(bench_file().options);
    for (auto _ : state) {
        conn->begin(true);
        // Prepared once per iteration and run ROWS times with fresh parameters, whereas the
        // session variant passes the SQL text on each call.
        Statement& insert = conn->prepare(INSERT);
        for (int i = 0; i < ROWS; ++i) insert.execute(row_values(i));
        conn->execute("DELETE FROM items");
        conn->commit();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_Insert1000_BarePrepared)->Unit(benchmark::kMillisecond);

}  // namespace
