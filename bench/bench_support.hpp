// What several benchmarks need alike: a throwaway database, bulk and bare inserts of generated
// rows, the catalogue's generated names and codes, the sync setting, the test server and the
// per-call timing. Set-up only: nothing here is inside a measured call unless a benchmark puts
// it there (the bare sale is measured by those that compare against it).
#pragma once

#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/domain/permissions.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

inline double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double us_of(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// --- A throwaway database ---------------------------------------------------------------------------

struct ScratchOptions {
    std::string prefix;                     // the folder's name before its random part
    std::optional<std::string> passphrase;  // none: a plain file
    // Where TAVRIN_DATA_DIR points for the run (settings such as the sync mode live there).
    enum class DataDir { untouched, folder, subfolder } data_dir = DataDir::folder;
    // The program's journal form; false: the rollback journal, for comparison.
    bool write_ahead_log = true;
    // A database built by an earlier run, copied in as "tavrin.db" before it opens (and migrated
    // as the program's start would): a large set-up is then made once, not at every run.
    std::optional<std::filesystem::path> copy_of = std::nullopt;
};

// A fresh folder under the temporary directory with a migrated SQLite database "tavrin.db" in it;
// the engine is disposed and the folder removed with everything in it at the end.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const ScratchOptions& options);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    std::filesystem::path dir;
    std::shared_ptr<db::PooledEngine> engine;

    // Writes the database, its log folded in, to `file` (replacing it) for a later run's copy_of.
    void save_copy(const std::filesystem::path& file);

private:
    db::SqliteOptions options_;
};

// --- Generated rows ---------------------------------------------------------------------------------

// Inserts rows of one table with the given columns, the others at their defaults, many rows per
// statement (SQLite 3.15 binds at most 999 values). Flushes what is left when it goes. The
// defaults are made once for all rows, so a column that must differ per row (public_id) is given.
class Bulk {
public:
    Bulk(db::Session& s, std::string_view table, const std::vector<std::string>& given);
    ~Bulk() { flush(); }
    Bulk(const Bulk&) = delete;
    Bulk& operator=(const Bulk&) = delete;

    // One row, its values in the order of `given`.
    void add(db::Params row);
    void flush();

private:
    db::Session& s_;
    std::vector<std::string> columns_;
    std::vector<int> slots_;  // index into the given row, or -1 for the next default
    std::vector<db::Value> fill_;
    std::string head_;
    std::string row_sql_;
    std::size_t per_statement_ = 1;
    std::size_t rows_ = 0;
    db::Params pending_;
};

// The catalogue's words: names as shops write them, so three letters match many products.
inline constexpr std::array<const char*, 32> CATALOGUE_WORDS = {
    "Açúcar", "Feijão", "Arroz",  "Café",    "Leite",   "Pão",      "Manteiga", "Óleo",
    "Sabão",  "Maçã",   "Limão",  "Tomate",  "Cebola",  "Batata",   "Farinha",  "Queijo",
    "Iogurte", "Sumo",  "Água",   "Cerveja", "Vinho",   "Frango",   "Carne",    "Peixe",
    "Camarão", "Bolacha", "Chá",  "Molho",   "Massa",   "Esparguete", "Milho",  "Amendoim"};
inline constexpr std::array<const char*, 12> CATALOGUE_BRANDS = {"Sol",   "Nobre", "Delta",  "Índico", "Savana", "Baobá",
                                                                 "Marés", "Tavrin", "Coral", "Ilha",   "Serra",  "Zambeze"};
inline constexpr std::array<const char*, 6> CATALOGUE_SIZES = {"250 g", "500 g", "1 kg", "1 L", "2 L", "12 un"};

// "<word> <brand> <size> #<i>", the parts drawn from rng in that order.
std::string catalogue_name(std::mt19937& rng, int i);

// Product i's barcode, and the alternate code of those that carry one.
std::string primary_code(std::int64_t i);
std::string alternate_code(std::int64_t i);

struct CatalogueProduct {
    std::int64_t category_id = 0;
    std::string name;
    std::string sku;
    std::string barcode;
    std::optional<std::string> plu;  // a weighed product (sold by the kg) carries one
    std::int64_t sell_price_minor = 0;
    std::int64_t cost_price_minor = 0;
    bool track_stock = true;
};

// Bare prepared inserts of products and their barcode rows, within the session's unit of work:
// the fastest way in, not the service's way.
class CatalogueWriter {
public:
    CatalogueWriter(db::Session& s, std::int64_t organization_id);
    // The product and its barcode row; returns the product's id.
    std::int64_t add(const CatalogueProduct& p);
    void add_barcode(std::int64_t product_id, const std::string& code);

private:
    db::Connection& c_;
    std::int64_t org_;
    db::Statement& product_;
    db::Statement& barcode_;
    db::DateTime now_;
};

// --- The bare sale ----------------------------------------------------------------------------------

struct BareLine {
    std::int64_t product_id = 0;
    std::string description;
    std::int64_t qty = 0;
    std::int64_t unit_price_minor = 0;
};

// The "BARE" document series of the cashier's organisation, created when missing.
void ensure_bare_series(db::Engine& engine, const domain::SessionUser& cashier);

// The rows of a completed sale written directly in one unit of work: what any implementation of
// a sale has to store (the sale "BARE-<number>", its lines, a card and a cash payment, a stock
// movement and balance update per line, the audit entry, and on a sync terminal the outbox rows).
void write_bare_sale(db::Engine& engine, const domain::SessionUser& cashier, std::int64_t number,
                     const std::vector<BareLine>& lines, bool terminal);

// --- Settings and surroundings ----------------------------------------------------------------------

// Saves the sync setting of a stand-alone till or of a terminal paired with a local host.
void set_sync_terminal(bool terminal);

// The server named by TAVRIN_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD; none without a host.
std::optional<db::MysqlOptions> test_server();

// A new database `name` (utf8mb4) on the server, migrated, and its engine; dropped again quietly.
std::shared_ptr<db::Engine> create_server_database(const db::MysqlOptions& server, const std::string& name);
void drop_server_database(const db::MysqlOptions& server, const std::string& name);

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when missing.
std::int64_t proc_status_kb(std::string_view field);

// --- Timing -----------------------------------------------------------------------------------------

// `count` search texts as users type them, each different, from a seeded generator: the first
// letters of a catalogue word (some with a brand after it, in capitals or without accents), SKU
// and barcode digits, and texts that find nothing. A case that repeats a few texts times a warm
// cache only.
std::vector<std::string> spread_of_texts(std::size_t count, std::uint32_t seed = 11);

// One write of 4 kB to a new file in the folder, synced to the disk: the floor of any commit there.
Clock::duration one_synchronous_write(const std::filesystem::path& folder);

// Collects one duration per call, for its median and 99th percentile.
class Latencies {
public:
    void add(Clock::duration d) { calls_.push_back(d); }
    std::size_t size() const { return calls_.size(); }
    bool empty() const { return calls_.empty(); }
    // The nearest-rank percentile, p in [0, 1]; not for an empty set.
    Clock::duration percentile(double p);
    // Sets the counters p50_us and p99_us and prints "<what> calls N median .. us p99 .. us".
    void report_us(benchmark::State& state, std::string_view what);

private:
    std::vector<Clock::duration> calls_;
};

}  // namespace tavrin::bench
