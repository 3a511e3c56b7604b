// The core at the scale of a real shop, on the encrypted local file and on the server side by side:
// catalogues of 10,000, 100,000 and 1,000,000 products whose names share common words (so three
// letters match thousands of products), and a history of a million till sales over two years in
// four locations. Measured: the search page, short texts without a match, the barcode look-up
// (p50/p99 of single calls), complete_sale against bare inserts of its rows (ratio, and the
// statements each one sends), the second start of the core, a rebuild of the search index (time
// and peak memory; on the server beside a copy of the same rows by the server alone), the range report (7, 30 and 365 days) and the Z report of a closed shift, each
// beside the same report summed again from every sale (as before closed shifts kept their
// figures) and the plain sums of the rows it covers.
//
// The databases are generated once and kept: local files under TAVRIN_BENCH_CACHE (default
// /tmp/tavrin-bench-scale), server databases "tavrin_bench_*" on the server named by the
// TAVRIN_TEST_MYSQL_* variables (without them only the local file is measured). Delete them to
// generate again. TAVRIN_BENCH_SIZES picks the catalogues ("10000,100000,1000000" by default);
// the history is measured on the server only with TAVRIN_BENCH_SERVER_HISTORY=1.
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace models = tavrin::db::models;
namespace products = tavrin::services::products;
namespace sales = tavrin::services::sales;
namespace shifts = tavrin::services::shifts;
namespace search_index = tavrin::services::search_index;
using namespace tavrin;
using namespace std::chrono;
using bench::Bulk;
using bench::Clock;
using bench::alternate_code;
using bench::ms_of;
using bench::primary_code;
using db::Params;
using db::Session;
using db::Value;

constexpr std::string_view PASSPHRASE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int LOCATIONS = 4;
constexpr int CATEGORIES = 60;
constexpr int HISTORY_PRODUCTS = 100'000;
constexpr int HISTORY_SALES = 1'000'000;
constexpr int HISTORY_DAYS = 730;
constexpr int BIG_SHIFT_SALES = 100'000;  // one shift of a very busy day, for the Z report
constexpr int BIG_SHIFT_DAYS_AGO = 40;    // outside the 7- and 30-day ranges
constexpr std::int64_t PAGE = 51;         // the till's grid asks for its page size plus one
constexpr int CART_LINES = 10;

// Names as shops write them: a kind of goods, a brand, a variety and a size. No word holds a
// "w", "y" or "k", so the short texts below match nothing (the SKU prefix "sku" aside).
constexpr std::array<const char*, 48> GOODS = {
    "Açúcar",  "Feijão",  "Arroz",    "Café",      "Leite",    "Pão",       "Manteiga", "Óleo",
    "Sabão",   "Maçã",    "Limão",    "Tomate",    "Cebola",   "Batata",    "Farinha",  "Queijo",
    "Iogurte", "Sumo",    "Água",     "Cerveja",   "Vinho",    "Frango",    "Carne",    "Peixe",
    "Camarão", "Bolacha", "Chá",      "Molho",     "Massa",    "Esparguete", "Milho",   "Amendoim",
    "Detergente", "Champô", "Pasta dentes", "Papel higiénico", "Fósforos", "Velas", "Sal", "Vinagre",
    "Atum",    "Sardinha", "Chouriço", "Fiambre",  "Ovos",     "Mel",       "Doce",     "Gelado"};
constexpr std::array<const char*, 24> BRANDS = {"Sol",    "Nobre",  "Delta",  "Índico", "Savana", "Baobá",
                                                "Marés",  "Coral",  "Ilha",   "Serra",  "Zambeze", "Limpopo",
                                                "Púnguè", "Lúrio",  "Niassa", "Tete",   "Maputo", "Beira",
                                                "Aurora", "Estrela", "Primor", "Continente", "Bom Dia", "Mãe"};
constexpr std::array<const char*, 16> VARIETIES = {"Original", "Integral", "Light",   "Natural", "Picante", "Doce",
                                                   "Fresco",   "Caseiro",  "Premium", "Clássico", "Tropical", "Suave",
                                                   "Branco",   "Tinto",    "Magro",   "Gordo"};
constexpr std::array<const char*, 10> SIZES = {"250 g", "500 g", "1 kg", "2 kg", "5 kg", "330 ml", "1 L", "1,5 L",
                                               "6 un", "12 un"};
// Three letters as cashiers type them: parts of common words, of a few brands, and of none.
constexpr std::array<const char*, 12> THREE_LETTERS = {"arr", "LEI", "que", "açú", "mol", "ndi",
                                                       "pri", "zam", "ÁGU", "sar", "qxz", "jjj"};
constexpr std::array<const char*, 6> SHORT_MISSES = {"w", "y", "qx", "zq", "wv", "yj"};

// --- Statement counting -----------------------------------------------------------------------------

struct Counts {
    std::atomic<std::int64_t> reads{0};
    std::atomic<std::int64_t> writes{0};
    std::atomic<std::int64_t> other{0};  // begin, commit, scripts
    std::int64_t total() const { return reads + writes + other; }
};

class CountingStatement final : public db::Statement {
public:
    CountingStatement(db::Statement& inner, Counts& counts) : inner_(inner), counts_(counts) {}
    std::vector<db::Row> query(const Params& params) override {
        ++counts_.reads;
        return inner_.query(params);
    }
    std::int64_t execute(const Params& params) override {
        ++counts_.writes;
        return inner_.execute(params);
    }

private:
    db::Statement& inner_;
    Counts& counts_;
};

// Passes everything on and counts what reaches the database.
class CountingConnection final : public db::Connection {
public:
    CountingConnection(std::unique_ptr<db::Connection> inner, Counts& counts) : inner_(std::move(inner)), counts_(counts) {}
    db::Backend backend() const override { return inner_->backend(); }
    db::Statement& prepare(std::string_view sql) override {
        db::Statement& s = inner_->prepare(sql);
        auto& slot = wrapped_[&s];
        if (!slot) slot = std::make_unique<CountingStatement>(s, counts_);
        return *slot;
    }
    void execute_script(std::string_view sql) override {
        ++counts_.other;
        inner_->execute_script(sql);
    }
    std::int64_t last_insert_id() override { return inner_->last_insert_id(); }
    void begin(bool write) override {
        ++counts_.other;
        inner_->begin(write);
    }
    void commit() override {
        ++counts_.other;
        inner_->commit();
    }
    void rollback() override {
        ++counts_.other;
        inner_->rollback();
    }
    bool in_transaction() const override { return inner_->in_transaction(); }
    bool ping() override { return inner_->ping(); }

private:
    std::unique_ptr<db::Connection> inner_;
    Counts& counts_;
    std::unordered_map<db::Statement*, std::unique_ptr<CountingStatement>> wrapped_;
};

// --- Where the databases live -----------------------------------------------------------------------

fs::path cache_root() {
    const char* env = std::getenv("TAVRIN_BENCH_CACHE");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/tavrin-bench-scale");
}

enum class Where { file, server };
const char* label(Where w) { return w == Where::file ? "file" : "server"; }

// A fresh engine on the named database (connections counted into `counts`); creates the server
// database when missing.
std::shared_ptr<db::PooledEngine> open_engine(Where where, const std::string& name, Counts& counts) {
    if (where == Where::file) {
        const fs::path dir = cache_root() / name;
        fs::create_directories(dir);
        db::SqliteOptions o;
        o.path = dir / "tavrin.db";
        o.passphrase = std::string(PASSPHRASE);
        db::PoolOptions pool;
        pool.max_idle = db::SQLITE_MAX_IDLE;
        return std::make_shared<db::PooledEngine>(
            db::Backend::sqlite,
            [o, &counts] { return std::make_unique<CountingConnection>(db::open_sqlite(o), counts); }, pool);
    }
    db::MysqlOptions o = *bench::test_server();
    db::open_mysql(o)->execute_script("CREATE DATABASE IF NOT EXISTS `tavrin_bench_" + name +
                                      "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    o.database = "tavrin_bench_" + name;
    db::PoolOptions pool;
    pool.max_idle = db::MYSQL_POOL_SIZE;
    return std::make_shared<db::PooledEngine>(
        db::Backend::mysql, [o, &counts] { return std::make_unique<CountingConnection>(db::open_mysql(o), counts); },
        pool);
}

// --- The shops --------------------------------------------------------------------------------------

struct Shop {
    Where where = Where::file;
    std::string name;
    int product_count = 0;
    std::shared_ptr<db::PooledEngine> engine;
    Counts counts;
    domain::SessionUser cashier;
    std::int64_t org = 0;
    db::DateTime now{};  // "now" of the history
    std::int64_t big_shift = 0;
};

// Fills the catalogue: products 1..n (one in ten weighed with a PLU), a barcode row for each and an
// alternate code for every other one, balances at the first location, an active default tax.
void generate_catalogue(Session& s, int n, const db::DateTime& t0) {
    std::mt19937_64 rng(20261216);
    auto pick = [&rng](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    const auto org = db::insert(s, models::organization(), {{"name", "Bench shop"}, {"default_tax_rate", utils::Decimal(16)}}).id();
    std::vector<std::int64_t> locations;
    for (int i = 0; i < LOCATIONS; ++i) {
        locations.push_back(db::insert(s, models::location(), {{"organization_id", org},
                                                               {"name", "Loja " + std::to_string(i + 1)},
                                                               {"is_default", i == 0}})
                                .id());
    }
    const auto role = db::insert(s, models::role(), {{"code", "cashier"}, {"name_key", "role.cashier"}}).id();
    for (int i = 0; i < 8; ++i) {
        db::insert(s, models::user(), {{"organization_id", org}, {"role_id", role},
                                       {"username", "caixa" + std::to_string(i)},
                                       {"display_name", "Caixa " + std::to_string(i)}, {"pin_hash", "0"}});
    }
    db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
    const auto tax = db::insert(s, models::tax(), {{"organization_id", org}, {"code", "IVA"}, {"name", "IVA"},
                                                   {"rate", utils::Decimal(16)}, {"is_default", true}})
                         .id();
    std::vector<std::int64_t> categories;
    for (int i = 0; i < CATEGORIES; ++i) {
        categories.push_back(
            db::insert(s, models::category(), {{"organization_id", org}, {"name", "Secção " + std::to_string(i + 1)}}).id());
    }
    {
        Bulk b(s, "products", {"id", "organization_id", "category_id", "tax_id", "name", "sku", "barcode", "plu",
                               "sold_by", "uom", "sell_price_minor", "cost_price_minor", "tax_rate", "public_id",
                               "created_at", "updated_at"});
        for (std::int64_t i = 1; i <= n; ++i) {
            const bool weighed = i % 10 == 0;
            std::string name = std::string(GOODS[pick(GOODS.size())]) + " " + BRANDS[pick(BRANDS.size())] + " " +
                               VARIETIES[pick(VARIETIES.size())] + " " + SIZES[pick(SIZES.size())];
            b.add({i, org, categories[pick(categories.size())], tax, std::move(name), "SKU-" + std::to_string(100'000 + i),
                   primary_code(i), weighed ? Value{std::to_string(10'000 + i)} : Value{},
                   std::string(weighed ? "weight" : "unit"), std::string(weighed ? "kg" : "pcs"),
                   static_cast<std::int64_t>(100 + pick(50'000)), static_cast<std::int64_t>(50 + pick(30'000)),
                   utils::Decimal(16), "p-" + std::to_string(i), t0, t0});
        }
    }
    {
        Bulk b(s, "product_barcodes", {"organization_id", "product_id", "code", "public_id", "created_at", "updated_at"});
        for (std::int64_t i = 1; i <= n; ++i) {
            b.add({org, i, primary_code(i), "b-" + std::to_string(i), t0, t0});
            if (i % 2 == 1) b.add({org, i, alternate_code(i), "a-" + std::to_string(i), t0, t0});
        }
    }
    {
        Bulk b(s, "stock_balances", {"location_id", "product_id", "qty", "created_at", "updated_at"});
        for (std::int64_t i = 1; i <= n; ++i) b.add({locations.front(), i, std::int64_t{1'000'000'000}, t0, t0});
    }
}

// Two years of till sales (two lines and one payment each), one shift per location and day, and
// one very busy shift.
void generate_history(Session& s, const db::DateTime& now) {
    std::mt19937_64 rng(42);
    auto pick = [&rng](std::int64_t k) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(k)); };
    const std::int64_t org = s.query_one("SELECT MIN(id) FROM organizations")->get_int(0);
    std::vector<std::int64_t> locations;
    for (const db::Row& r : s.query("SELECT id FROM locations ORDER BY id")) locations.push_back(r.get_int(0));
    std::vector<std::int64_t> users;
    for (const db::Row& r : s.query("SELECT id FROM users ORDER BY id")) users.push_back(r.get_int(0));
    const db::DateTime first_day = floor<days>(now) - days{HISTORY_DAYS - 1};
    // Shift ids: day * LOCATIONS + location + 1; the busy one after them.
    {
        Bulk b(s, "shifts", {"id", "organization_id", "location_id", "user_id", "opened_at", "closed_at",
                             "opening_float_minor", "counted_cash_minor", "status", "public_id", "created_at",
                             "updated_at"});
        for (int d = 0; d < HISTORY_DAYS; ++d) {
            for (int l = 0; l < LOCATIONS; ++l) {
                const std::int64_t id = std::int64_t{d} * LOCATIONS + l + 1;
                const db::DateTime open = first_day + days{d} + hours{7};
                b.add({id, org, locations[static_cast<std::size_t>(l)], users[static_cast<std::size_t>(l)], open,
                       open + hours{14}, std::int64_t{500'000}, std::int64_t{0}, std::string("closed"),
                       "sh-" + std::to_string(id), open, open});
            }
        }
        const db::DateTime open = floor<days>(now) - days{BIG_SHIFT_DAYS_AGO} + hours{6};
        b.add({std::int64_t{HISTORY_DAYS * LOCATIONS + 1}, org, locations.back(), users.back(), open, open + hours{16},
               std::int64_t{500'000}, std::int64_t{0}, std::string("closed"), std::string("sh-big"), open, open});
    }
    Bulk sale_rows(s, "sales", {"id", "organization_id", "location_id", "number", "status", "cashier_id", "shift_id",
                                "subtotal_minor", "tax_minor", "total_minor", "total_base_minor", "public_id",
                                "created_at", "updated_at"});
    Bulk line_rows(s, "sale_lines", {"sale_id", "product_id", "description", "qty", "unit_price_minor", "tax_rate",
                                     "tax_minor", "line_total_minor", "refunded_qty", "public_id", "created_at",
                                     "updated_at"});
    Bulk pay_rows(s, "payments", {"sale_id", "method_code", "amount_minor", "public_id", "created_at", "updated_at"});
    static const std::string METHODS[] = {"cash", "cash", "card", "mpesa", "emola"};
    auto add_sale = [&](std::int64_t id, std::int64_t location_index, std::int64_t shift, const db::DateTime& at) {
        std::int64_t total = 0;
        const std::int64_t r = pick(100);
        const char* status = r < 96 ? "completed" : (r < 98 ? "refunded" : "voided");
        for (int l = 0; l < 2; ++l) {
            const std::int64_t product = 1 + pick(HISTORY_PRODUCTS);
            const std::int64_t qty = 1 + pick(4);
            const std::int64_t price = 100 + product % 9'000;
            total += qty * price;
            line_rows.add({id, product, "Produto " + std::to_string(product), qty, price, utils::Decimal(16),
                           qty * price * 16 / 116, qty * price, std::string_view(status) == "refunded" ? qty : 0,
                           "l-" + std::to_string(id) + "-" + std::to_string(l), at, at});
        }
        sale_rows.add({id, org, locations[static_cast<std::size_t>(location_index)], "S" + std::to_string(id),
                       std::string(status), users[static_cast<std::size_t>(location_index)], shift,
                       total - total * 16 / 116, total * 16 / 116, total, total, "s-" + std::to_string(id), at, at});
        pay_rows.add({id, METHODS[pick(5)], total, "y-" + std::to_string(id), at, at});
    };
    const auto day_span = duration_cast<microseconds>(hours{14});
    const std::int64_t per_day = HISTORY_SALES / HISTORY_DAYS / LOCATIONS;
    std::int64_t id = 0;
    for (int d = 0; d < HISTORY_DAYS; ++d) {
        for (int l = 0; l < LOCATIONS; ++l) {
            const db::DateTime open = first_day + days{d} + hours{7};
            for (std::int64_t k = 0; k < per_day; ++k) {
                add_sale(++id, l, std::int64_t{d} * LOCATIONS + l + 1, open + microseconds{day_span.count() / per_day * k});
            }
        }
    }
    const db::DateTime big_open = floor<days>(now) - days{BIG_SHIFT_DAYS_AGO} + hours{6};
    for (std::int64_t k = 0; k < BIG_SHIFT_SALES; ++k) {
        add_sale(++id, LOCATIONS - 1, HISTORY_DAYS * LOCATIONS + 1, big_open + microseconds{k * 500'000});
    }
}

// Opens the shop (generating it the first time) and leaves it as the program would find it after
// its first start.
std::unique_ptr<Shop> open_shop(Where where, int product_count, bool history) {
    auto shop = std::make_unique<Shop>();
    shop->where = where;
    shop->product_count = product_count;
    shop->name = history ? "history" : "catalog_" + std::to_string(product_count);
    shop->engine = open_engine(where, shop->name, shop->counts);
    db::Engine& engine = *shop->engine;
    db::init_db(engine);
    const bool generated = db::session_scope(engine, [](Session& s) { return db::table_exists(s, "bench_generated"); });
    if (!generated) {
        const auto t0 = Clock::now();
        const db::DateTime now = db::utcnow();
        // The rows of one table reach the server before those they name only by chance of the
        // batches, so its reference checks wait until all are there.
        auto unchecked = [](Session& s) {
            if (s.backend() == db::Backend::mysql) s.connection().execute_script("SET SESSION foreign_key_checks = 0");
        };
        db::session_scope(engine, [&](Session& s) {
            unchecked(s);
            generate_catalogue(s, product_count, now - days{HISTORY_DAYS});
        });
        if (history) {
            db::session_scope(engine, [&](Session& s) {
                unchecked(s);
                generate_history(s, now);
            });
        }
        const auto t1 = Clock::now();
        db::session_scope(engine, [](Session& s) { search_index::ensure_search_index(s); });
        db::session_scope(engine, [](Session& s) { services::runtime::ensure_first_connection_defaults(s); });
        const auto t2 = Clock::now();
        db::session_scope(engine, [&](Session& s) {
            s.connection().execute_script("CREATE TABLE bench_generated (generated_at VARCHAR(40))");
            s.execute("INSERT INTO bench_generated (generated_at) VALUES (?)", {db::format_datetime(now)});
        });
        std::printf("[%s %s] generated in %.1f s, first start (search index, defaults) %.1f s\n", label(where),
                    shop->name.c_str(), ms_of(t1 - t0) / 1000, ms_of(t2 - t1) / 1000);
    }
    // Untimed: whatever this build's first start does to a database of an earlier build
    // (TAVRIN_BENCH_KEEP_INDEX=1 leaves the search index as it is, for the look-ups and sales).
    if (const char* keep = std::getenv("TAVRIN_BENCH_KEEP_INDEX"); keep == nullptr || std::string_view(keep) != "1") {
        const auto t0 = Clock::now();
        db::session_scope(engine, [](Session& s) { search_index::ensure_search_index(s); });
        // A database of an earlier build gets its index built again once: say what that cost.
        if (const double took = ms_of(Clock::now() - t0); took > 1000 && generated) {
            std::printf("[%s %s] search index of an earlier form built again at start in %.1f s\n", label(where),
                        shop->name.c_str(), took / 1000);
        }
    }
    db::session_scope(engine, [](Session& s) { services::runtime::ensure_first_connection_defaults(s); });
    if (history) {
        // The history's shifts were written closed, without the figures a close stores: store
        // them once, as each close would have (untimed in the reports below).
        const auto t0 = Clock::now();
        const std::int64_t stored = db::session_scope(engine, [](Session& s) {
            return shifts::store_missing_figures(s, s.query_one("SELECT MIN(id) FROM organizations")->get_int(0));
        });
        if (stored > 0) {
            std::printf("[%s %s] figures of %lld closed shifts stored in %.1f s\n", label(where), shop->name.c_str(),
                        static_cast<long long>(stored), ms_of(Clock::now() - t0) / 1000);
        }
    }
    db::session_scope(engine, [&](Session& s) {
        shop->now = *db::parse_datetime(s.query_one("SELECT generated_at FROM bench_generated")->get_text(0));
        shop->org = s.query_one("SELECT MIN(id) FROM organizations")->get_int(0);
        const auto user = s.query_one("SELECT MIN(id) FROM users")->get_int(0);
        shop->cashier.id = user;
        shop->cashier.role_code = "cashier";
        shop->cashier.organization_id = shop->org;
        shop->cashier.location_id = s.query_one("SELECT MIN(id) FROM locations")->get_int(0);
        shop->big_shift = HISTORY_DAYS * LOCATIONS + 1;
    });
    return shop;
}

std::vector<int> sizes() {
    const char* env = std::getenv("TAVRIN_BENCH_SIZES");
    std::vector<int> out;
    std::stringstream in(env != nullptr && *env != '\0' ? env : "10000,100000,1000000");
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
    return out;
}

Shop& shop(Where where, int product_count, bool history = false) {
    static std::map<std::tuple<Where, int, bool>, std::unique_ptr<Shop>> shops;
    auto& slot = shops[{where, product_count, history}];
    if (!slot) {
        // One data folder for the run (the sync setting the sale benchmark switches lives there).
        static const bool data_dir = [] {
            const fs::path dir = cache_root() / "data";
            fs::create_directories(dir);
            ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
            config::refresh_data_paths();
            return true;
        }();
        benchmark::DoNotOptimize(data_dir);
        slot = open_shop(where, product_count, history);
    }
    return *slot;
}

// --- Measuring --------------------------------------------------------------------------------------

// Calls fn until `calls` calls or `budget` have passed (at least 3 calls), then reports median
// and 99th percentile.
// One series of calls; its counters are named with `prefix`.
template <class F>
void measure(benchmark::State& state, const std::string& what, int calls, seconds budget, F&& fn,
             const std::string& prefix = "") {
    bench::Latencies lat;
    const auto start = Clock::now();
    for (int i = 0; i < calls && (i < 3 || Clock::now() - start < budget); ++i) {
        const auto t0 = Clock::now();
        fn(i);
        lat.add(Clock::now() - t0);
    }
    const double p50 = ms_of(lat.percentile(0.5));
    const double p99 = ms_of(lat.percentile(0.99));
    state.counters[prefix + "p50_ms"] = p50;
    state.counters[prefix + "p99_ms"] = p99;
    std::printf("%-60s calls %5zu  p50 %9.2f ms  p99 %9.2f ms\n", what.c_str(), lat.size(), p50, p99);
    std::fflush(stdout);
}

template <class F>
void latencies(benchmark::State& state, const std::string& what, int calls, seconds budget, F&& fn) {
    for (auto _ : state) measure(state, what, calls, budget, fn);
}

std::string title(const Shop& s, std::string_view what) {
    return std::string("[") + label(s.where) + " " + std::to_string(s.product_count) + "] " + std::string(what);
}

bool skip_server(benchmark::State& state, Where where) {
    if (where == Where::server && !bench::test_server()) {
        state.SkipWithError("no test server (TAVRIN_TEST_MYSQL_HOST)");
        return true;
    }
    return false;
}

Where where_of(benchmark::State& state) { return state.range(1) == 0 ? Where::file : Where::server; }

void BM_Search3Letters(benchmark::State& state) {
    if (skip_server(state, where_of(state))) return;
    Shop& s = shop(where_of(state), static_cast<int>(state.range(0)));
    latencies(state, title(s, "search, page of 51 for 3 letters"), 240, seconds{30}, [&](int i) {
        db::session_scope(*s.engine, [&](Session& ss) {
            products::ProductQuery q;
            q.query = THREE_LETTERS[static_cast<std::size_t>(i) % THREE_LETTERS.size()];
            q.limit = PAGE;
            benchmark::DoNotOptimize(products::list_products(ss, s.org, q));
        }, db::Access::read);
    });
}

void BM_SearchShortMiss(benchmark::State& state) {
    if (skip_server(state, where_of(state))) return;
    Shop& s = shop(where_of(state), static_cast<int>(state.range(0)));
    latencies(state, title(s, "search, 1-2 letters without a match"), 120, seconds{20}, [&](int i) {
        db::session_scope(*s.engine, [&](Session& ss) {
            products::ProductQuery q;
            q.query = SHORT_MISSES[static_cast<std::size_t>(i) % SHORT_MISSES.size()];
            q.limit = PAGE;
            if (!products::list_products(ss, s.org, q).empty()) std::abort();
        }, db::Access::read);
    });
}

// Every keystroke of texts typed letter by letter ("q", "qu", ... "queijo"), the first page of
// each, with the plain reference in the same run: the first page of the products' own name index.
constexpr std::array<const char*, 6> TYPED = {"queijo", "peixe", "x", "zambeze", "tinto", "qxz"};

void BM_SearchKeystrokes(benchmark::State& state) {
    if (skip_server(state, where_of(state))) return;
    Shop& s = shop(where_of(state), static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    for (const char* word : TYPED) {
        for (std::size_t n = 1; n <= std::string_view(word).size(); ++n) texts.emplace_back(word, n);
    }
    for (auto _ : state) {
        std::map<std::string, std::vector<Clock::duration>> by_text;
        measure(state, title(s, "search, first page of every keystroke"), 400, seconds{30}, [&](int i) {
            const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
            const auto t0 = Clock::now();
            db::session_scope(*s.engine, [&](Session& ss) {
                products::ProductQuery q;
                q.query = text;
                q.limit = PAGE;
                benchmark::DoNotOptimize(products::list_products(ss, s.org, q));
            }, db::Access::read);
            by_text[text].push_back(Clock::now() - t0);
        });
        // The slowest texts by their slowest call, each with its median (a slow call of a text
        // whose median is low waited for something else: the disk or the machine).
        std::vector<std::tuple<Clock::duration, Clock::duration, std::string>> slowest;
        for (auto& [text, times] : by_text) {
            std::sort(times.begin(), times.end());
            slowest.emplace_back(times.back(), times[times.size() / 2], text);
        }
        std::sort(slowest.rbegin(), slowest.rend());
        for (std::size_t k = 0; k < std::min<std::size_t>(5, slowest.size()); ++k) {
            const auto& [worst, median, text] = slowest[k];
            std::printf("%-60s \"%s\" %9.2f ms  median %9.2f ms\n", k == 0 ? "  slowest keystrokes" : "",
                        text.c_str(), ms_of(worst), ms_of(median));
        }
        measure(state, title(s, "reference: first page of the products' name index"), 100, seconds{10}, [&](int) {
            db::session_scope(*s.engine, [&](Session& ss) {
                benchmark::DoNotOptimize(ss.query("SELECT p.* FROM products p WHERE p.organization_id = ? AND "
                                                  "p.deleted_at IS NULL ORDER BY p.name, p.id LIMIT ?",
                                                  {s.org, PAGE}));
            }, db::Access::read);
        }, "reference_");
    }
}

void BM_BarcodeLookup(benchmark::State& state) {
    if (skip_server(state, where_of(state))) return;
    Shop& s = shop(where_of(state), static_cast<int>(state.range(0)));
    std::mt19937_64 rng(7);
    latencies(state, title(s, "find_by_barcode (primary and alternate codes)"), 5000, seconds{20}, [&](int) {
        const std::int64_t i = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(s.product_count));
        const std::string code = (i % 2 == 1 && rng() % 2 == 0) ? alternate_code(i) : primary_code(i);
        db::session_scope(*s.engine, [&](Session& ss) {
            if (!products::find_by_barcode(ss, s.org, code)) std::abort();
        }, db::Access::read);
    });
}

// The rows of a 10-line sale written directly, as bench_sales writes them.
void bare_sale(Shop& s, const std::vector<std::int64_t>& items, bool terminal, std::int64_t number) {
    std::vector<bench::BareLine> lines;
    lines.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        lines.push_back({items[i], "Produto " + std::to_string(items[i]), 1 + static_cast<std::int64_t>(i % 3), 1000});
    }
    bench::write_bare_sale(*s.engine, s.cashier, number, lines, terminal);
}

// complete_sale of a 10-line cart of distinct products and the bare inserts of the same rows, in
// turn, so the file's growth reaches both alike. range(2): 1 on a sync terminal.
void BM_SaleOverBare(benchmark::State& state) {
    if (skip_server(state, where_of(state))) return;
    Shop& s = shop(where_of(state), static_cast<int>(state.range(0)));
    const bool terminal = state.range(2) != 0;
    bench::set_sync_terminal(terminal);
    bench::ensure_bare_series(*s.engine, s.cashier);
    std::mt19937_64 rng(11);
    const std::vector<sales::Tender> tenders = {{"card", 10'000, std::nullopt, std::nullopt},
                                                {"cash", 10'000'000, 10'000'000, 0}};
    Clock::duration service{}, bare{};
    std::int64_t sales_done = 0, service_statements = 0, bare_statements = 0, service_reads = 0, bare_reads = 0;
    static std::int64_t number = 0;
    for (auto _ : state) {
        std::set<std::int64_t> picked;
        while (picked.size() < CART_LINES) {
            picked.insert(1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(s.product_count)));
        }
        std::vector<std::int64_t> items(picked.begin(), picked.end());
        std::shuffle(items.begin(), items.end(), rng);
        sales::Cart cart;
        for (std::size_t i = 0; i < items.size(); ++i) {
            sales::CartLine l;
            l.product_id = items[i];
            l.qty = 1 + static_cast<std::int64_t>(i % 3);
            l.unit_price_minor = 1000;
            l.tax_rate = utils::Decimal(16);
            cart.lines.push_back(std::move(l));
        }
        // The cashier scanned these a moment ago: their rows are in the caches, as at a real till
        // (on a server whose buffer pool holds the catalogue), not read from disk by the sale.
        db::session_scope(*s.engine, [&](Session& ss) {
            for (std::int64_t id : items) {
                benchmark::DoNotOptimize(ss.query("SELECT p.*, b.qty FROM products p JOIN stock_balances b ON "
                                                  "b.product_id = p.id AND b.location_id = ? WHERE p.id = ?",
                                                  {s.cashier.location_id, id}));
            }
        }, db::Access::read);
        const std::int64_t st0 = s.counts.total(), r0 = s.counts.reads;
        const auto t0 = Clock::now();
        auto sale = db::session_scope(*s.engine, [&](Session& ss) { return sales::complete_sale(ss, s.cashier, cart, tenders); });
        const auto t1 = Clock::now();
        const std::int64_t st1 = s.counts.total(), r1 = s.counts.reads;
        bare_sale(s, items, terminal, ++number);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(sale);
        service += t1 - t0;
        bare += t2 - t1;
        service_statements += st1 - st0;
        service_reads += r1 - r0;
        bare_statements += s.counts.total() - st1;
        bare_reads += s.counts.reads - r1;
        ++sales_done;
    }
    const double sv = ms_of(service) / static_cast<double>(sales_done);
    const double bv = ms_of(bare) / static_cast<double>(sales_done);
    state.counters["service_ms"] = sv;
    state.counters["bare_ms"] = bv;
    state.counters["ratio"] = bv > 0 ? sv / bv : 0;
    const auto per = [&](std::int64_t n) { return static_cast<double>(n) / static_cast<double>(sales_done); };
    std::printf("%-60s sales %4lld  service %7.2f ms  bare %7.2f ms  ratio %5.2fx  statements %.0f (%.0f reads) "
                "against %.0f (%.0f reads)\n",
                title(s, terminal ? "complete_sale over bare inserts, terminal" : "complete_sale over bare inserts").c_str(),
                static_cast<long long>(sales_done), sv, bv, bv > 0 ? sv / bv : 0, per(service_statements),
                per(service_reads), per(bare_statements), per(bare_reads));
    std::fflush(stdout);
    bench::set_sync_terminal(false);
}

// What configure_and_connect does on an existing database, on a new engine (new connections),
// with the search index check timed on its own.
void BM_SecondStart(benchmark::State& state) {
    const Where where = where_of(state);
    if (skip_server(state, where)) return;
    Shop& s = shop(where, static_cast<int>(state.range(0)));
    Clock::duration core{}, check{};
    int runs = 0;
    for (auto _ : state) {
        Counts counts;
        const auto t0 = Clock::now();
        auto engine = open_engine(where, s.name, counts);
        db::init_db(*engine);
        const auto t1 = Clock::now();
        db::session_scope(*engine, [](Session& ss) { search_index::ensure_search_index(ss); });
        const auto t2 = Clock::now();
        db::session_scope(*engine, [](Session& ss) { services::runtime::ensure_first_connection_defaults(ss); });
        const auto t3 = Clock::now();
        engine->dispose();
        core += (t1 - t0) + (t3 - t2);
        check += t2 - t1;
        ++runs;
    }
    const double c = ms_of(core) / runs, k = ms_of(check) / runs;
    state.counters["start_ms"] = c;
    state.counters["index_check_ms"] = k;
    std::printf("%-60s runs %d  start %8.1f ms  index check %8.1f ms  together %8.1f ms\n",
                title(s, "second start of the core").c_str(), runs, c, k, c + k);
    std::fflush(stdout);
}

void BM_SearchIndexRebuild(benchmark::State& state) {
    const Where where = where_of(state);
    if (skip_server(state, where)) return;
    Shop& s = shop(where, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const std::int64_t before = bench::proc_status_kb("VmRSS:");
        const auto t0 = Clock::now();
        db::session_scope(*s.engine, [](Session& ss) { search_index::rebuild_search_index(ss); });
        const double took = ms_of(Clock::now() - t0);
        const double peak_mb = static_cast<double>(bench::proc_status_kb("VmHWM:") - before) / 1024.0;
        state.counters["rebuild_s"] = took / 1000;
        state.counters["peak_mb"] = peak_mb;
        std::printf("%-60s %8.1f s  memory peak +%6.0f MB\n", title(s, "search index rebuild").c_str(), took / 1000,
                    peak_mb);
        std::fflush(stdout);
        if (where != Where::server) continue;
        // The reference: the same rows copied by the server alone, in key order, into tables of
        // the same form (nothing folded, computed or sent), each table in one statement.
        const auto r0 = Clock::now();
        db::session_scope(*s.engine, [](Session& ss) {
            for (const std::string t : {"product_search", "product_search_windows"}) {
                ss.connection().execute_script("DROP TABLE IF EXISTS bench_copy_of_" + t);
                ss.connection().execute_script("CREATE TABLE bench_copy_of_" + t + " LIKE " + t);
                ss.connection().execute_script("INSERT INTO bench_copy_of_" + t + " SELECT * FROM " + t);
                ss.connection().execute_script("DROP TABLE bench_copy_of_" + t);
            }
        });
        const double copy = ms_of(Clock::now() - r0);
        const std::int64_t windows = db::session_scope(*s.engine, [](Session& ss) {
            return ss.query_one("SELECT COUNT(*) FROM product_search_windows")->get_int(0);
        }, db::Access::read);
        state.counters["reference_copy_s"] = copy / 1000;
        std::printf("%-60s %8.1f s  (%lld window rows)\n", title(s, "reference: the same rows copied by the server").c_str(),
                    copy / 1000, static_cast<long long>(windows));
        std::fflush(stdout);
    }
}

// The milliseconds of one call of fn(session) in a writing unit of work that first removes every
// stored shift figure and is then rolled back: the report as it was before closed shifts kept
// their figures, summing every sale again.
template <class F>
double ms_summing_again(Shop& s, F&& fn) {
    struct Undo {};
    double took = 0;
    try {
        db::session_scope(*s.engine, [&](Session& ss) {
            ss.execute("DELETE FROM shift_figures");
            const auto t0 = Clock::now();
            fn(ss);
            took = ms_of(Clock::now() - t0);
            throw Undo{};
        });
    } catch (const Undo&) {
    }
    return took;
}

// The milliseconds of the plain sums of the rows a report covers (the sales of the shifts the
// filter over "sh" selects, and their payments), in one read unit of work: the reference.
double ms_plain_sums(Shop& s, const std::string& shift_where, const db::Params& params) {
    const auto t0 = Clock::now();
    db::session_scope(*s.engine, [&](Session& ss) {
        benchmark::DoNotOptimize(ss.query_one(
            "SELECT COUNT(*), SUM(s.subtotal_minor), SUM(s.tax_minor), SUM(s.total_minor) FROM sales s"
            " JOIN shifts sh ON sh.id = s.shift_id WHERE " + shift_where, params));
        benchmark::DoNotOptimize(ss.query(
            "SELECT p.method_code, SUM(p.amount_minor) FROM payments p JOIN sales s ON s.id = p.sale_id"
            " JOIN shifts sh ON sh.id = s.shift_id WHERE " + shift_where + " GROUP BY p.method_code", params));
    }, db::Access::read);
    return ms_of(Clock::now() - t0);
}

void print_reference(benchmark::State& state, const std::string& what, double before_ms, double plain_ms) {
    if (before_ms > 0) state.counters["summed_again_ms"] = before_ms;
    state.counters["plain_sums_ms"] = plain_ms;
    std::printf("%-60s summed again (before) %s  plain sums of its rows %9.2f ms\n", what.c_str(),
                before_ms > 0 ? (std::to_string(static_cast<long long>(before_ms)) + " ms").c_str() : "(not run)",
                plain_ms);
    std::fflush(stdout);
}

// TAVRIN_BENCH_BEFORE=all also times the summing-again form of the year's range (minutes).
bool before_of_long_ranges() {
    const char* env = std::getenv("TAVRIN_BENCH_BEFORE");
    return env != nullptr && std::string_view(env) == "all";
}

void BM_RangeReport(benchmark::State& state) {
    const Where where = where_of(state);
    if (skip_server(state, where)) return;
    Shop& s = shop(where, HISTORY_PRODUCTS, true);
    const int range_days = static_cast<int>(state.range(0));
    const db::Date today{floor<days>(s.now)};
    const std::string from = db::format_date(db::Date{sys_days{today} - days{range_days - 1}});
    const std::string to = db::format_date(today);
    const std::string what = "[" + std::string(label(where)) + " history of " + std::to_string(HISTORY_SALES + BIG_SHIFT_SALES) +
                             " sales] range report, " + std::to_string(range_days) + " days";
    auto report = [&](Session& ss) {
        auto r = shifts::build_range_report(ss, s.org, from, to);
        if (r.sales_count == 0) std::abort();
        benchmark::DoNotOptimize(r);
    };
    latencies(state, what, 20, seconds{30}, [&](int) { db::session_scope(*s.engine, report, db::Access::read); });
    const double before = range_days <= 30 || before_of_long_ranges() ? ms_summing_again(s, report) : 0;
    const db::DateTime start = services::stock::parse_day_start(from), end = services::stock::parse_day_end(to);
    print_reference(state, what, before,
                    ms_plain_sums(s, "sh.organization_id = ? AND sh.opened_at >= ? AND sh.opened_at <= ?",
                                  {s.org, start, end}));
}

void BM_ZReport(benchmark::State& state) {
    const Where where = where_of(state);
    if (skip_server(state, where)) return;
    Shop& s = shop(where, HISTORY_PRODUCTS, true);
    domain::SessionUser user = s.cashier;
    const std::string what = "[" + std::string(label(where)) + " history] Z report of a closed " +
                             std::to_string(BIG_SHIFT_SALES) + "-sale shift";
    auto report = [&](Session& ss) {
        auto r = shifts::build_shift_report(ss, user, s.big_shift);
        if (r.sales_count < BIG_SHIFT_SALES / 2) std::abort();
        benchmark::DoNotOptimize(r);
    };
    latencies(state, what, 10, seconds{30}, [&](int) { db::session_scope(*s.engine, report, db::Access::read); });
    print_reference(state, what, ms_summing_again(s, report), ms_plain_sums(s, "sh.id = ?", {s.big_shift}));
}

void catalogue_args(benchmark::internal::Benchmark* b) {
    for (int where = 0; where < 2; ++where) {
        for (int n : sizes()) b->Args({n, where});
    }
}
void sale_args(benchmark::internal::Benchmark* b) {
    for (int where = 0; where < 2; ++where) {
        for (int n : sizes()) {
            b->Args({n, where, 0});
            b->Args({n, where, 1});
        }
    }
}

BENCHMARK(BM_Search3Letters)->Apply(catalogue_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchShortMiss)->Apply(catalogue_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchKeystrokes)->Apply(catalogue_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarcodeLookup)->Apply(catalogue_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaleOverBare)->Apply(sale_args)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecondStart)->Apply(catalogue_args)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// The history on the server (about 1 GB) only with TAVRIN_BENCH_SERVER_HISTORY=1.
void history_args(benchmark::internal::Benchmark* b, std::initializer_list<int> firsts) {
    const char* env = std::getenv("TAVRIN_BENCH_SERVER_HISTORY");
    const int backends = env != nullptr && std::string_view(env) == "1" ? 2 : 1;
    for (int where = 0; where < backends; ++where) {
        for (int first : firsts) b->Args({first, where});
    }
}
BENCHMARK(BM_RangeReport)->Apply([](benchmark::internal::Benchmark* b) { history_args(b, {7, 30, 365}); })->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZReport)->Apply([](benchmark::internal::Benchmark* b) { history_args(b, {0}); })->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Last: it rewrites the index the searches above read.
BENCHMARK(BM_SearchIndexRebuild)->Apply(catalogue_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
