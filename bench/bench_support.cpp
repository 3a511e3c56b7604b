/*
 * Builds the databases, generated rows and surroundings that the benchmarks run on, and sums up
 * the times of their calls. A ScratchDatabase owns a temporary folder and the migrated SQLite
 * engine inside it; the server functions do the same for MySQL as a create and drop pair. Rows go
 * in through Bulk, many to a statement, or through CatalogueWriter, one prepared insert each, and
 * both work inside the caller's session, which must outlive them. The search texts draw on the
 * same words, brands and codes as the catalogue, so most of them can find something. The bare sale
 * opens its own unit of work and counts on its document series having been created first.
 */
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/utils/ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tavrin::bench {

namespace fs = std::filesystem;
namespace models = db::models;

ScratchDatabase::ScratchDatabase(const ScratchOptions& options) {
    std::string tmpl = (fs::temp_directory_path() / (options.prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in tmpl's own buffer, so after this call tmpl holds the name
    // of the folder really made.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    dir = tmpl;
    if (options.data_dir != ScratchOptions::DataDir::untouched) {
        const fs::path data = options.data_dir == ScratchOptions::DataDir::folder ? dir : dir / "data";
        ::setenv("TAVRIN_DATA_DIR", data.c_str(), 1);
        // This comes after the variable is set, so that the refreshed paths can take in the new
        // folder, and before the engine is opened.
        config::refresh_data_paths();
    }
    db::SqliteOptions o;
    o.path = dir / "tavrin.db";
    // The copy has to be in place before the engine opens the path, or a new empty database would
    // be made there. copy_file refuses an existing target, which cannot occur in a folder made
    // just above.
    if (options.copy_of) fs::copy_file(*options.copy_of, o.path);
    o.passphrase = options.passphrase;
    o.write_ahead_log = options.write_ahead_log;
    // Kept so that save_copy can open the same file again with the same passphrase and journal
    // form.
    options_ = o;
    engine = db::make_sqlite_engine(o);
    db::init_db(*engine);
}

// The same count and seed draw the same texts again, so two runs can be compared. Out of ten
// draws, on average one is a SKU, one a barcode start, one a text without a match and seven are
// catalogue words.
std::vector<std::string> spread_of_texts(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto plain = [](std::string t) {
        // The accents a hurried user leaves out, in the few letters the catalogue uses.
        static const std::pair<const char*, const char*> MAP[] = {
            {"á", "a"}, {"ã", "a"}, {"ç", "c"}, {"é", "e"}, {"ó", "o"}, {"ú", "u"}, {"Á", "A"}, {"Ó", "O"}};
        for (const auto& [from, to] : MAP) {
            // The search starts again from the front after each replacement; it ends because the
            // replacements are plain letters that never match an accented one.
            for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from)) t.replace(at, std::strlen(from), to);
        }
        return t;
    };
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string t;
        switch (pick(10)) {
            case 0:
                t = "sku" + std::to_string(pick(1'000'000));
                break;
            case 1:
                // Keeps 6 to 12 of the 13 digits. For 123456 the code is 5601000123456, and a cut
                // at 8 gives 56010001. Every number drawn here shares the first seven digits, so
                // the shortest cuts match the whole catalogue, while 12 digits leave at most ten
                // codes.
                t = primary_code(static_cast<std::int64_t>(pick(1'000'000))).substr(0, 6 + pick(7));
                break;
            case 2:
                t = "zq" + std::to_string(pick(100'000));  // finds nothing
                break;
            default: {
                std::string word = plain(CATALOGUE_WORDS[pick(CATALOGUE_WORDS.size())]);
                // substr counts bytes, so the accents are taken out first; a cut could otherwise
                // split a two-byte letter. "Manteiga" cut at 5 becomes "mante" once in lower case.
                word = word.substr(0, std::min(word.size(), 3 + pick(4)));
                for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // One word in three gets the first 2 to 4 bytes of a brand, which keeps its
                // capital: "mante Sav". "Índico" keeps its accent, and the shortest cut of 2 bytes
                // still holds that letter whole.
                if (pick(3) == 0) word += " " + plain(CATALOGUE_BRANDS[pick(CATALOGUE_BRANDS.size())]).substr(0, 2 + pick(3));
                if (pick(5) == 0) {
                    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                t = word;
            }
        }
        // The set takes a copy before the text is moved into the result, and a text drawn before
        // is dropped here.
        if (seen.insert(t).second) out.push_back(std::move(t));
        if (seen.size() > count * 50) break;  // the generator cannot give that many different texts
    }
    return out;
}

Clock::duration one_synchronous_write(const fs::path& folder) {
    const fs::path file = folder / "synchronous-write-probe";
    const std::string block(4096, 'x');
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    // A short write counts as a failure, and fsync runs only after a full one, so a time is never
    // returned for data that was not synced.
    const bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // Taken before the removal, so the time covers open, write, sync and close but not the
    // clean-up. The file is removed before a failure is thrown.
    const auto took = Clock::now() - start;
    std::error_code ec;
    fs::remove(file, ec);
    if (!ok) throw std::runtime_error("cannot sync " + file.string());
    return took;
}

// No session may be in use during this call. The engine is replaced by a new one at the end, so a
// pointer to the old one taken earlier must not be used afterwards.
void ScratchDatabase::save_copy(const fs::path& file) {
    // The last connection to close folds the log into the file.
    engine->dispose();
    fs::create_directories(file.parent_path());
    // The copy is made beside the target and then renamed over it, so a run stopped halfway leaves
    // only a ".part" file and never a broken database under the name a later run looks for.
    const fs::path part = file.string() + ".part";
    fs::copy_file(dir / "tavrin.db", part, fs::copy_options::overwrite_existing);
    fs::rename(part, file);
    engine = db::make_sqlite_engine(options_);
}

ScratchDatabase::~ScratchDatabase() {
    // The connections are closed before their files are deleted. The removal reports into ec
    // because a destructor must not throw.
    if (engine) engine->dispose();
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Maps each table column to its source. For columns id, a, b, c with c and a given, and id an
// assigned key, the slots are 1, -1, 0: a is the second given value, b a default, c the first
// given value.
Bulk::Bulk(db::Session& s, std::string_view table, const std::vector<std::string>& given) : s_(s) {
    const db::TableDef& t = *models::table_by_name(table);
    const db::DateTime now = db::utcnow();
    for (const db::Column& c : t.columns) {
        const auto it = std::find(given.begin(), given.end(), c.name);
        if (it != given.end()) {
            slots_.push_back(static_cast<int>(it - given.begin()));
        } else if (c.is_assigned_key()) {
            // Left out of the statement, so the database assigns the key; a key named in `given`
            // was already taken by the branch above.
            continue;
        } else {
            // Each -1 pairs with the next entry of fill_, so the two must be pushed together and
            // in column order; add() relies on it.
            slots_.push_back(-1);
            fill_.push_back(c.default_value.has_value() ? c.default_value.make(now) : db::Value{});
        }
        columns_.push_back(c.name);
    }
    // Whole rows only: 12 columns give 83 rows, which bind 996 values.
    per_statement_ = 999 / columns_.size();
    std::string one = "(";
    for (std::size_t i = 0; i < columns_.size(); ++i) one += i ? ", ?" : "?";
    row_sql_ = one + ")";
    head_ = "INSERT INTO " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        head_ += (i ? ", " : "") + db::quote_identifier(s.backend(), columns_[i]);
    }
    head_ += ") VALUES ";
}

void Bulk::add(db::Params row) {
    std::size_t next_fill = 0;
    for (int slot : slots_) {
        // The given values are moved out of the caller's row by position, so the row must hold as
        // many values as there were names in `given`; nothing checks this.
        pending_.push_back(slot >= 0 ? std::move(row[static_cast<std::size_t>(slot)]) : fill_[next_fill++]);
    }
    if (++rows_ == per_statement_) flush();
}

void Bulk::flush() {
    // Happens when the last row exactly filled a statement and the destructor flushes again; an
    // INSERT without any row would be invalid SQL.
    if (rows_ == 0) return;
    std::string sql = head_;
    for (std::size_t r = 0; r < rows_; ++r) sql += (r ? ", " : "") + row_sql_;
    s_.execute(sql, pending_);
    pending_.clear();
    rows_ = 0;
}

// The words, brands and sizes give only 32 x 12 x 6 = 2,304 combinations, so the number at the end
// is what keeps names different.
std::string catalogue_name(std::mt19937& rng, int i) {
    return std::string(CATALOGUE_WORDS[rng() % CATALOGUE_WORDS.size()]) + " " +
           CATALOGUE_BRANDS[rng() % CATALOGUE_BRANDS.size()] + " " + CATALOGUE_SIZES[rng() % CATALOGUE_SIZES.size()] +
           " #" + std::to_string(i);
}

// Number 42 gives 5601000000042. The large base keeps the length at 13 digits, and the differing
// prefixes keep primary and alternate codes from ever meeting.
std::string primary_code(std::int64_t i) { return "560" + std::to_string(1'000'000'000 + i); }
std::string alternate_code(std::int64_t i) { return "789" + std::to_string(2'000'000'000 + i); }

CatalogueWriter::CatalogueWriter(db::Session& s, std::int64_t organization_id)
    : c_(s.connection()),
      org_(organization_id),
      product_(c_.prepare(
          "INSERT INTO products (organization_id, category_id, tax_id, name, sku, barcode, plu, sold_by, uom, "
          "image_path, sell_price_minor, cost_price_minor, currency_code, tax_rate, track_stock, "
          "low_stock_threshold, expiry_date, expiry_warn_days, is_active, public_id, created_at, updated_at, "
          "deleted_at) VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, NULL, ?, ?, 'MZN', '16.0000', ?, 5, NULL, 30, 1, ?, ?, ?, "
          "NULL)")),
      barcode_(c_.prepare(
          "INSERT INTO product_barcodes (organization_id, product_id, code, public_id, created_at, updated_at, "
          "deleted_at) VALUES (?, ?, ?, ?, ?, ?, NULL)")),
      now_(db::utcnow()) {}

std::int64_t CatalogueWriter::add(const CatalogueProduct& p) {
    // Having a PLU is the only thing that makes a product weighed; its selling mode and unit
    // follow from it.
    const bool weighed = p.plu.has_value();
    product_.execute({org_, p.category_id, p.name, p.sku, p.barcode, weighed ? db::Value{*p.plu} : db::Value{},
                      weighed ? "weight" : "unit", weighed ? "kg" : "pcs", p.sell_price_minor, p.cost_price_minor,
                      std::int64_t{p.track_stock ? 1 : 0}, utils::new_uuid(), now_, now_});
    // Read before the barcode row goes in, since that insert would replace the last id.
    const std::int64_t id = c_.last_insert_id();
    add_barcode(id, p.barcode);
    return id;
}

void CatalogueWriter::add_barcode(std::int64_t product_id, const std::string& code) {
    barcode_.execute({org_, product_id, code, utils::new_uuid(), now_, now_});
}

void ensure_bare_series(db::Engine& engine, const domain::SessionUser& cashier) {
    db::session_scope(engine, [&](db::Session& s) {
        // One record serves as both the filter and the new row, so a second call finds the first
        // one's row and leaves its counter alone.
        const db::Record series{{"organization_id", cashier.organization_id}, {"doc_type", "BARE"}};
        if (!db::select_one_by(s, models::document_sequence(), series)) {
            db::insert(s, models::document_sequence(), series);
        }
    });
}

namespace {

// Only moves the counter on, as a numbered sale must; the number written in the sale comes from
// the caller.
constexpr std::string_view SERIES =
    "UPDATE document_sequences SET next_number = next_number + 1 WHERE organization_id = ? AND doc_type = 'BARE'";
constexpr std::string_view SALE =
    "INSERT INTO sales (organization_id, location_id, number, status, cashier_id, customer_id, shift_id,"
    " currency_code, exchange_rate_to_base, subtotal_minor, discount_minor, tax_minor, total_minor,"
    " total_base_minor, void_reason, note, public_id, created_at, updated_at, deleted_at)"
    " VALUES (?, ?, ?, 'completed', ?, NULL, NULL, 'MZN', '1.00000000', ?, 0, ?, ?, ?, '', '', ?, ?, ?, NULL)";
constexpr std::string_view LINE =
    "INSERT INTO sale_lines (sale_id, product_id, description, qty, unit_price_minor, discount_minor, discount_mode,"
    " discount_percent, tax_rate, tax_minor, line_total_minor, price_list_id, promotion_id, refunded_qty, public_id,"
    " created_at, updated_at)"
    " VALUES (?, ?, ?, ?, ?, 0, 'amount', '0.0000', '16.0000', ?, ?, NULL, NULL, 0, ?, ?, ?)";
constexpr std::string_view PAYMENT =
    "INSERT INTO payments (sale_id, commercial_document_id, invoice_id, method_code, amount_minor, currency_code,"
    " tendered_minor, change_minor, public_id, created_at, updated_at)"
    " VALUES (?, NULL, NULL, ?, ?, 'MZN', ?, ?, ?, ?, ?)";
constexpr std::string_view BALANCE =
    "UPDATE stock_balances SET qty = qty - ?, updated_at = ? WHERE location_id = ? AND product_id = ?";
constexpr std::string_view MOVEMENT =
    "INSERT INTO stock_movements (location_id, product_id, reason_code, qty_delta, qty_after, user_id,"
    " reference_type, reference_id, note, cost_minor, currency_code, public_id, created_at, updated_at)"
    " VALUES (?, ?, 'sale', ?, ?, ?, 'sale', ?, '', NULL, NULL, ?, ?, ?)";
constexpr std::string_view AUDIT =
    "INSERT INTO audit_logs (organization_id, user_id, action, entity_type, entity_id, detail, public_id,"
    " created_at, updated_at) VALUES (?, ?, 'sale.complete', 'sale', ?, ?, ?, ?, ?)";
constexpr std::string_view OUTBOX =
    "INSERT INTO sync_outbox (entity, public_id, op, created_at, synced_at) VALUES (?, ?, 'upsert', ?, NULL)";

}  // namespace

// With `terminal` set, a sale of three lines queues nine outbox rows: the sale, two for each line
// and two payments. The balance update and the audit entry are not queued.
void write_bare_sale(db::Engine& engine, const domain::SessionUser& cashier, std::int64_t number,
                     const std::vector<BareLine>& lines, bool terminal) {
    const std::int64_t org = cashier.organization_id;
    const std::int64_t loc = cashier.location_id;
    const std::int64_t user = cashier.id;
    db::session_scope(engine, [&](db::Session& s) {
        db::Connection& c = s.connection();
        const db::DateTime now = db::utcnow();
        std::vector<std::pair<const char*, std::string>> dirty;
        c.prepare(SERIES).execute({org});
        const std::string sale_pid = utils::new_uuid();
        // The amounts are bound as zeros, not added up from the lines, so these rows serve for
        // timing the writes and not for checking totals.
        c.prepare(SALE).execute({org, loc, "BARE-" + std::to_string(number), user, std::int64_t{0}, std::int64_t{0},
                                 std::int64_t{0}, std::int64_t{0}, sale_pid, now, now});
        const std::int64_t sale_id = c.last_insert_id();
        dirty.emplace_back("sales", sale_pid);
        for (const BareLine& l : lines) {
            const std::string line_pid = utils::new_uuid();
            c.prepare(LINE).execute({sale_id, l.product_id, l.description, l.qty, l.unit_price_minor, std::int64_t{0},
                                     std::int64_t{0}, line_pid, now, now});
            dirty.emplace_back("sale_lines", line_pid);
            // An update only: a product without a balance row at this location changes nothing and
            // raises no error.
            c.prepare(BALANCE).execute({l.qty, now, loc, l.product_id});
            const std::string move_pid = utils::new_uuid();
            // The quantity is negative because goods leave the shop. The quantity after is a fixed
            // 0, not read back from the balance.
            c.prepare(MOVEMENT).execute({loc, l.product_id, -l.qty, std::int64_t{0}, user, sale_pid, move_pid, now, now});
            dirty.emplace_back("stock_movements", move_pid);
        }
        for (int i = 0; i < 2; ++i) {
            const std::string pay_pid = utils::new_uuid();
            c.prepare(PAYMENT).execute({sale_id, std::string(i == 0 ? "card" : "cash"), std::int64_t{10'000},
                                        std::int64_t{100'000}, std::int64_t{0}, pay_pid, now, now});
            dirty.emplace_back("payments", pay_pid);
        }
        c.prepare(AUDIT).execute({org, user, sale_pid, "BARE", utils::new_uuid(), now, now});
        if (terminal) {
            // Written in the sale's own unit of work, so the queue entries are committed together
            // with the rows they name.
            for (const auto& [entity, pid] : dirty) c.prepare(OUTBOX).execute({std::string(entity), pid, now});
        }
    });
}

void set_sync_terminal(bool terminal) {
    // Starts from the defaults, so any setting saved before is replaced whole. Point the data
    // directory at a scratch folder first, or the setting of the real one is overwritten.
    sync::SyncConfig cfg = sync::default_sync_config();
    cfg.mode = terminal ? "terminal" : "standalone";
    cfg.api_token = terminal ? "bench-token" : "";
    cfg.server_url = "http://127.0.0.1:8765";
    sync::save_sync_config(cfg);
}

std::optional<db::MysqlOptions> test_server() {
    const char* host = std::getenv("TAVRIN_TEST_MYSQL_HOST");
    if (host == nullptr || *host == '\0') return std::nullopt;
    db::MysqlOptions o;
    o.host = host;
    // Port, user and password are optional; one that is not set keeps the default of MysqlOptions.
    if (const char* p = std::getenv("TAVRIN_TEST_MYSQL_PORT")) o.port = std::atoi(p);
    if (const char* u = std::getenv("TAVRIN_TEST_MYSQL_USER")) o.user = u;
    if (const char* pw = std::getenv("TAVRIN_TEST_MYSQL_PASSWORD")) o.password = pw;
    // The data sets are filled by statements that run far longer than a till's would.
    o.read_timeout = o.write_timeout = std::chrono::hours(1);
    return o;
}

std::shared_ptr<db::Engine> create_server_database(const db::MysqlOptions& server, const std::string& name) {
    // Sent on a connection that names no database, as this one does not exist yet. The name goes
    // in unquoted, so it must be a plain identifier, and a name already taken fails instead of
    // reusing old data.
    db::open_mysql(server)->execute_script("CREATE DATABASE " + name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    db::MysqlOptions o = server;
    o.database = name;
    auto engine = db::make_mysql_engine(o);
    db::init_db(*engine);
    return engine;
}

void drop_server_database(const db::MysqlOptions& server, const std::string& name) {
    try {
        db::open_mysql(server)->execute_script("DROP DATABASE IF EXISTS " + name);
    } catch (...) {
        // a benchmark's leftover, not its result
    }
}

std::int64_t proc_status_kb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The field must include its colon: after "VmRSS:" atoll skips the blanks and stops at "
        // kB". Without it, the number would read as 0.
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
    }
    return 0;
}

// Sorts the calls in place, so their order in time is lost. For 200 calls p = 0.99 gives 0.99 x
// 199 + 0.5 = 197.51, which is index 197, the 198th fastest.
Clock::duration Latencies::percentile(double p) {
    std::sort(calls_.begin(), calls_.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(calls_.size() - 1) + 0.5);
    return calls_[std::min(i, calls_.size() - 1)];
}

void Latencies::report_us(benchmark::State& state, std::string_view what) {
    // percentile() needs at least one call, as size() - 1 would wrap round on an empty set; no
    // counters are set then.
    if (calls_.empty()) return;
    const double p50 = us_of(percentile(0.50));
    const double p99 = us_of(percentile(0.99));
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    std::printf("%-40.*s calls %6zu  median %8.1f us  p99 %8.1f us\n", static_cast<int>(what.size()), what.data(),
                calls_.size(), p50, p99);
}

}  // namespace tavrin::bench
