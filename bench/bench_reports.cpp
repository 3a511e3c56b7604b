// The report queries over a shop's whole history on the encrypted local file: a catalogue of
// 100,000 or 1,000,000 products, 5 locations with a balance of every product, and two years of
// till sales with 100,000 to 3,000,000 lines (3 to a sale; the arguments are lines, then
// products). Each benchmark is one screen's question: the dashboard's figures (today against
// yesterday and the week), its whole refresh for 7 or 30 days, the reports screen's refresh of
// 14 days or a year, the sales breakdowns of the last 30 days, the margin of the last year, the
// stock value of a location and the expiry list. The dashboard is also measured without its stock
// figures and those alone, each block of the reports screen alone, and the month bundle (its 14
// files and the ZIP).
//
// The databases are generated once with multi-row inserts and kept in "bench-cache" beside this
// program (delete the folder to generate them again). With TAVRIN_BENCH_SERVER=1 the same shop
// lives in a server database instead (the server named by TAVRIN_TEST_MYSQL_*),
// "tavrin_bench_reports_<lines>_<products>", kept there too (drop it to generate it again).
// Neither backend is ever given planner statistics by the bench (the program gathers none).
#include "bench_support.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/services/report_list.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/file_handoff.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace models = tavrin::db::models;
namespace reports = tavrin::services::reports;
namespace stock = tavrin::services::stock;
using namespace tavrin;
using namespace std::chrono;
using bench::Bulk;
using db::Session;
using db::Value;

constexpr int LOCATIONS = 5;
constexpr int CASHIERS = 10;
constexpr int CATEGORIES = 50;
constexpr int DAYS = 730;
constexpr int LINES_PER_SALE = 3;
constexpr std::string_view PASSPHRASE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

fs::path cache_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : exe.parent_path()) / "bench-cache";
}

struct Shop {
    std::shared_ptr<db::Engine> engine;
    std::int64_t org = 0;
    std::int64_t location = 0;
    db::DateTime now;
};

// Writes the history; sales end "now" so today, yesterday and this week have figures.
void generate(db::Engine& engine, int lines, int products, const db::DateTime& now) {
    std::mt19937_64 rng(42);
    auto pick = [&rng](std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
    db::session_scope(engine, [&](Session& s) {
        // The server checks each row's parents as it comes; the tables are written in bulk, the
        // children's batches before their parents' last one.
        const bool server = s.backend() == db::Backend::mysql;
        if (server) s.connection().execute_script("SET FOREIGN_KEY_CHECKS = 0");
        struct Checks {
            Session& s;
            bool on;
            ~Checks() {
                if (on) s.connection().execute_script("SET FOREIGN_KEY_CHECKS = 1");
            }
        } checks{s, server};
        const db::DateTime t0 = now;
        const auto org = db::insert(s, models::organization(), {{"name", "Bench shop"}}).id();
        std::vector<std::int64_t> locations;
        for (int i = 0; i < LOCATIONS; ++i) {
            locations.push_back(db::insert(s, models::location(), {{"organization_id", org},
                                                                   {"name", "Shop " + std::to_string(i)},
                                                                   {"is_default", i == 0}})
                                    .id());
        }
        const auto role = db::insert(s, models::role(), {{"code", "cashier"}, {"name_key", "r"}}).id();
        std::vector<std::int64_t> cashiers;
        for (int i = 0; i < CASHIERS; ++i) {
            cashiers.push_back(db::insert(s, models::user(), {{"organization_id", org}, {"role_id", role},
                                                              {"username", "c" + std::to_string(i)},
                                                              {"display_name", "Cashier " + std::to_string(i)},
                                                              {"pin_hash", "0"}})
                                   .id());
        }
        std::vector<std::int64_t> categories;
        for (int i = 0; i < CATEGORIES; ++i) {
            categories.push_back(
                db::insert(s, models::category(), {{"organization_id", org}, {"name", "Category " + std::to_string(i)}})
                    .id());
        }
        const db::Date today{floor<days>(now)};
        {
            Bulk b(s, "products", {"id", "organization_id", "category_id", "name", "sku", "sold_by", "uom",
                                   "sell_price_minor", "cost_price_minor", "expiry_date", "public_id", "created_at",
                                   "updated_at"});
            for (int i = 1; i <= products; ++i) {
                const bool weighed = i % 20 == 0;
                Value expiry;
                if (i % 50 == 0) expiry = db::Date{sys_days{today} + days{pick(240) - 60}};
                b.add({std::int64_t{i}, org, categories[static_cast<std::size_t>(pick(CATEGORIES))],
                       "Product " + std::to_string(i), "SKU" + std::to_string(i),
                       std::string(weighed ? "weight" : "unit"), std::string(weighed ? "kg" : "pcs"),
                       std::int64_t{100 + pick(10'000)}, std::int64_t{50 + pick(5'000)}, expiry,
                       "p-" + std::to_string(i), t0, t0});
            }
        }
        {
            // Every product counts toward low stock at its default threshold of 5, which the
            // balances keep a copy of.
            Bulk b(s, "stock_balances",
                   {"location_id", "product_id", "qty", "low_stock_threshold", "created_at", "updated_at"});
            for (std::int64_t loc : locations) {
                for (int i = 1; i <= products; ++i) b.add({loc, std::int64_t{i}, pick(60) - 5, std::int64_t{5}, t0, t0});
            }
        }
        const int sales = lines / LINES_PER_SALE;
        const auto span = duration_cast<microseconds>(days{DAYS});
        Bulk sale_rows(s, "sales", {"id", "organization_id", "location_id", "number", "status", "cashier_id",
                                    "tax_minor", "total_minor", "total_base_minor", "public_id", "created_at",
                                    "updated_at"});
        Bulk line_rows(s, "sale_lines", {"sale_id", "product_id", "description", "qty", "unit_price_minor",
                                         "line_total_minor", "public_id", "created_at", "updated_at"});
        Bulk pay_rows(s, "payments", {"sale_id", "method_code", "amount_minor", "public_id", "created_at", "updated_at"});
        static const std::string METHODS[] = {"cash", "card", "mpesa", "emola", "transfer"};
        std::int64_t line_id = 0;
        for (int i = 1; i <= sales; ++i) {
            // Evenly spread from two years ago to now, oldest first.
            const db::DateTime at = now - span + microseconds{span.count() / sales * i};
            std::int64_t total = 0;
            for (int l = 0; l < LINES_PER_SALE; ++l) {
                const std::int64_t product = 1 + pick(products);
                const bool weighed = product % 20 == 0;
                const std::int64_t qty = weighed ? 100 + pick(2000) : 1 + pick(5);
                const std::int64_t price = 100 + product % 9'000;
                const std::int64_t line_total = weighed ? (qty * price + 500) / 1000 : qty * price;
                total += line_total;
                line_rows.add({std::int64_t{i}, product, "Product " + std::to_string(product), qty, price, line_total,
                               "l-" + std::to_string(++line_id), at, at});
            }
            const std::int64_t r = pick(100);
            const char* status = r < 96 ? "completed" : (r < 98 ? "refunded" : "voided");
            sale_rows.add({std::int64_t{i}, org, locations[static_cast<std::size_t>(pick(LOCATIONS))],
                           "S" + std::to_string(i), std::string(status),
                           cashiers[static_cast<std::size_t>(pick(CASHIERS))], total * 16 / 116, total, total,
                           "s-" + std::to_string(i), at, at});
            pay_rows.add({std::int64_t{i}, METHODS[pick(5)], total, "y-" + std::to_string(i), at, at});
        }
    });
}

// The shop's summary built once, as after an upgrade (the generated history bypasses the units
// of work), and its organisation and first location.
void finish(Shop& sh, int lines) {
    db::session_scope(*sh.engine, [](Session& s) { services::sales_summary::ensure_tables(s); });
    const auto summary_started = steady_clock::now();
    if (services::sales_summary::rebuild_if_needed(*sh.engine)) {
        std::cerr << "summary of " << lines << " lines built in "
                  << duration_cast<milliseconds>(steady_clock::now() - summary_started).count() << " ms\n";
    }
    db::session_scope(*sh.engine, [&](Session& s) {
        sh.org = s.query_one("SELECT MIN(id) FROM organizations")->get_int(std::size_t{0});
        sh.location = s.query_one("SELECT MIN(id) FROM locations")->get_int(std::size_t{0});
    });
}

Shop server_shop(int lines, int products) {
    const auto server = bench::test_server();
    if (!server) throw std::runtime_error("TAVRIN_BENCH_SERVER=1 without TAVRIN_TEST_MYSQL_HOST");
    const std::string name = "tavrin_bench_reports_" + std::to_string(lines) + "_" + std::to_string(products);
    Shop sh;
    try {
        db::MysqlOptions o = *server;
        o.database = name;
        sh.engine = db::make_mysql_engine(o);
        const auto stamp = db::session_scope(*sh.engine, [](Session& s) {
            return s.query_one("SELECT generated_at FROM bench_generated_at");
        });
        if (!stamp) throw std::runtime_error("no stamp");
        sh.now = *db::parse_datetime(stamp->get_text(std::size_t{0}));
        db::init_db(*sh.engine);
    } catch (const std::exception&) {
        if (sh.engine) sh.engine->dispose();
        bench::drop_server_database(*server, name);
        sh.engine = bench::create_server_database(*server, name);
        sh.now = db::utcnow();
        const auto started = steady_clock::now();
        generate(*sh.engine, lines, products, sh.now);
        std::cerr << "generated " << lines << " lines on the server in "
                  << duration_cast<milliseconds>(steady_clock::now() - started).count() << " ms\n";
        db::session_scope(*sh.engine, [&](Session& s) {
            s.connection().execute_script("CREATE TABLE bench_generated_at (generated_at VARCHAR(40))");
        });
        db::session_scope(*sh.engine, [&](Session& s) {
            s.execute("INSERT INTO bench_generated_at (generated_at) VALUES (?)", {db::format_datetime(sh.now)});
        });
    }
    finish(sh, lines);
    return sh;
}

Shop& shop(int lines, int products) {
    static std::map<std::pair<int, int>, Shop> shops;
    auto it = shops.find({lines, products});
    if (it != shops.end()) return it->second;
    if (const char* server = std::getenv("TAVRIN_BENCH_SERVER"); server != nullptr && std::string(server) == "1")
        return shops.emplace(std::make_pair(lines, products), server_shop(lines, products)).first->second;
    // TAVRIN_BENCH_PLAIN=1: a plain file instead, which the sqlite3 shell can open.
    const bool plain = std::getenv("TAVRIN_BENCH_PLAIN") != nullptr;
    const fs::path dir = cache_dir() / ((plain ? "reports-plain-" : "reports-") + std::to_string(lines) +
                                        (products == 100'000 ? "" : "-" + std::to_string(products)));
    const fs::path file = dir / "tavrin.db";
    const fs::path stamp = dir / "generated-at";
    fs::create_directories(dir);
    ::setenv("TAVRIN_DATA_DIR", dir.string().c_str(), 1);
    config::refresh_data_paths();
    db::SqliteOptions o;
    o.path = file;
    if (!plain) o.passphrase = std::string(PASSPHRASE);
    Shop sh;
    // A cached database keeps the "now" it was made for, so its today stays the busy day.
    if (fs::exists(stamp) && fs::exists(file)) {
        std::ifstream in(stamp);
        std::string text;
        std::getline(in, text);
        sh.now = *db::parse_datetime(text);
        sh.engine = db::make_sqlite_engine(o);
        db::init_db(*sh.engine);
    } else {
        fs::remove(file);
        sh.now = db::utcnow();
        sh.engine = db::make_sqlite_engine(o);
        db::init_db(*sh.engine);
        const auto started = steady_clock::now();
        generate(*sh.engine, lines, products, sh.now);
        std::cerr << "generated " << lines << " lines in "
                  << duration_cast<milliseconds>(steady_clock::now() - started).count() << " ms\n";
        std::ofstream(stamp) << db::format_datetime(sh.now) << "\n";
    }
    finish(sh, lines);
    // The program never gathers the planner's statistics: a database cached by an older run of
    // this bench loses those it gathered, so the plans timed are the program's.
    db::session_scope(*sh.engine, [](Session& s) { s.connection().execute_script("DROP TABLE IF EXISTS sqlite_stat1"); });
    // TAVRIN_BENCH_EXPLAIN=<file of one statement>: prints how this SQLite runs it on the data.
    if (const char* explain = std::getenv("TAVRIN_BENCH_EXPLAIN")) {
        std::ifstream in(explain);
        const std::string sql{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        db::session_scope(*sh.engine, [&](Session& s) {
            for (const db::Row& r : s.query("EXPLAIN QUERY PLAN " + sql)) {
                std::cerr << "plan: " << r.get_opt_text(std::size_t{3}).value_or("") << "\n";
            }
        });
    }
    return shops.emplace(std::make_pair(lines, products), std::move(sh)).first->second;
}

template <class F>
void run(benchmark::State& state, F&& fn) {
    Shop& sh = shop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        db::session_scope(*sh.engine, [&](Session& s) { fn(s, sh); }, db::Access::read);
    }
}

reports::Bounds last_days(const Shop& sh, int n) { return reports::range_bounds(n, sh.now); }

// The dashboard's lists of low-stock and expiring products (it shows the first six).
std::size_t dashboard_low_stock(Session& s, const Shop& sh) {
    return stock::first_low_stock_items(s, sh.location, 6).size();
}
std::size_t dashboard_expiring(Session& s, const Shop& sh) {
    return stock::expiring_items(s, sh.org, db::Date{floor<days>(sh.now)}, {}, 6).size();
}

void BM_DashboardKpis(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(reports::dashboard_kpis(s, sh.org, sh.location, sh.now));
    });
}

// What the dashboard asks besides its figures: the trend and its breakdowns over 7 days.
void BM_DashboardTrend(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        const auto window = last_days(sh, 7);
        benchmark::DoNotOptimize(reports::sales_trend(s, sh.org, 7, sh.now));
        benchmark::DoNotOptimize(reports::payments_by_method(s, sh.org, window));
        benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, window));
        benchmark::DoNotOptimize(reports::sales_by_product(s, sh.org, 6, window));
        benchmark::DoNotOptimize(reports::recent_sales(s, sh.org, 6));
    });
}

void BM_SalesByProductMonth(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(reports::sales_by_product(s, sh.org, 20, last_days(sh, 30)));
    });
}

// The reports screen for a typed month: totals, days and every sales breakdown.
void BM_SalesReportMonth(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        const auto month = last_days(sh, 30);
        benchmark::DoNotOptimize(reports::range_totals(s, sh.org, month));
        benchmark::DoNotOptimize(reports::sales_by_day(s, sh.org, 14, month));
        benchmark::DoNotOptimize(reports::sales_by_product(s, sh.org, 20, month));
        benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, month));
        benchmark::DoNotOptimize(reports::sales_by_cashier(s, sh.org, month));
        benchmark::DoNotOptimize(reports::sales_by_terminal(s, sh.org, month));
        benchmark::DoNotOptimize(reports::tax_summary(s, sh.org, month));
        benchmark::DoNotOptimize(reports::sales_detail(s, sh.org, month, 200));
    });
}

void BM_MarginYear(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(reports::margin_by_product(s, sh.org, last_days(sh, 365)));
    });
}

void BM_StockValuationLocation(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(stock::stock_valuation_minor(s, sh.location));
    });
}

void BM_ExpiryList(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(stock::expiring_items(s, sh.org, db::Date{floor<days>(sh.now)}));
    });
}

// The dashboard's two stock counts alone, over the catalogue of the second argument.
void BM_LowStockCount(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) { benchmark::DoNotOptimize(stock::low_stock_count(s, sh.location)); });
}

void BM_ExpiringCount(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(stock::expiring_count(s, sh.org, db::Date{floor<days>(sh.now)}));
    });
}

// Whole days from 00:00 UTC of the first to the last instant of today, as the reports screen
// reads its two date fields.
reports::Bounds whole_days(const Shop& sh, int n) {
    const sys_days today = floor<days>(sh.now);
    return reports::Bounds{db::DateTime{today - days{n - 1}}, db::DateTime{today + days{1}} - microseconds{1}};
}

// Everything one refresh of the dashboard reads, for the period of the third argument.
void BM_DashboardRefresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(2));
    run(state, [n](Session& s, const Shop& sh) {
        const auto window = whole_days(sh, n);
        benchmark::DoNotOptimize(reports::dashboard_kpis(s, sh.org, sh.location, sh.now));
        benchmark::DoNotOptimize(reports::sales_trend(s, sh.org, n, sh.now));
        benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, window));
        benchmark::DoNotOptimize(reports::payments_by_method(s, sh.org, window));
        benchmark::DoNotOptimize(reports::recent_sales(s, sh.org, 6));
        benchmark::DoNotOptimize(dashboard_low_stock(s, sh));
        benchmark::DoNotOptimize(dashboard_expiring(s, sh));
    });
}

// The dashboard's refresh without its stock figures (the two counts and the two lists), and
// those alone, so each share of the whole is seen.
void BM_DashboardSales(benchmark::State& state) {
    const int n = static_cast<int>(state.range(2));
    run(state, [n](Session& s, const Shop& sh) {
        const auto window = whole_days(sh, n);
        benchmark::DoNotOptimize(reports::dashboard_sales_kpis(s, sh.org, sh.now));
        benchmark::DoNotOptimize(reports::sales_trend(s, sh.org, n, sh.now));
        benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, window));
        benchmark::DoNotOptimize(reports::payments_by_method(s, sh.org, window));
        benchmark::DoNotOptimize(reports::recent_sales(s, sh.org, 6));
    });
}

void BM_DashboardStock(benchmark::State& state) {
    run(state, [](Session& s, const Shop& sh) {
        benchmark::DoNotOptimize(stock::low_stock_count(s, sh.location));
        benchmark::DoNotOptimize(stock::expiring_count(s, sh.org, db::Date{floor<days>(sh.now)}));
        benchmark::DoNotOptimize(dashboard_low_stock(s, sh));
        benchmark::DoNotOptimize(dashboard_expiring(s, sh));
    });
}

// One block of the reports screen alone (the fourth argument picks it), for the days of the third.
void BM_ReportsBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(2));
    const int block = static_cast<int>(state.range(3));
    static const char* const NAMES[] = {"today", "totals", "detail", "by_day", "by_cashier", "by_terminal", "by_shift",
                                        "by_product", "by_category", "tax", "margin", "promotions", "inventory",
                                        "inventory_all"};
    state.SetLabel(NAMES[block]);
    run(state, [n, block](Session& s, const Shop& sh) {
        const auto range = whole_days(sh, n);
        switch (block) {
            case 0: benchmark::DoNotOptimize(reports::dashboard_today(s, sh.org, sh.location, sh.now)); break;
            case 1: benchmark::DoNotOptimize(reports::range_totals(s, sh.org, range)); break;
            case 2: benchmark::DoNotOptimize(reports::sales_detail(s, sh.org, range, 200)); break;
            case 3: benchmark::DoNotOptimize(reports::sales_by_day(s, sh.org, 14, range)); break;
            case 4: benchmark::DoNotOptimize(reports::sales_by_cashier(s, sh.org, range)); break;
            case 5: benchmark::DoNotOptimize(reports::sales_by_terminal(s, sh.org, range)); break;
            case 6: benchmark::DoNotOptimize(reports::sales_by_shift(s, sh.org, range, 50)); break;
            case 7: benchmark::DoNotOptimize(reports::sales_by_product(s, sh.org, 20, range)); break;
            case 8: benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, range)); break;
            case 9: benchmark::DoNotOptimize(reports::tax_summary(s, sh.org, range)); break;
            case 10: benchmark::DoNotOptimize(reports::margin_by_product(s, sh.org, range, 50)); break;
            case 11: benchmark::DoNotOptimize(reports::promotion_usage(s, sh.org, range, 50)); break;
            case 12:
                benchmark::DoNotOptimize(reports::inventory_exception_reports(s, sh.org, sh.location,
                                                                              db::Date{floor<days>(sh.now)}, 200));
                break;
            default:  // every row, as the bundle exports them
                benchmark::DoNotOptimize(
                    reports::inventory_exception_reports(s, sh.org, sh.location, db::Date{floor<days>(sh.now)}));
        }
    });
}

// The reports screen's bundle of a month (its 14 files, then the ZIP), in the format of the
// third argument (0 CSV, 1 XLSX, 2 PDF).
void BM_MonthBundle(benchmark::State& state) {
    static const char* const FORMATS[] = {"csv", "xlsx", "pdf"};
    const std::string fmt = FORMATS[state.range(2)];
    state.SetLabel(fmt);
    Shop& sh = shop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    domain::SessionUser user;
    db::session_scope(*sh.engine, [&](Session& s) {
        user.id = s.query_one("SELECT MIN(id) FROM users")->get_int(std::size_t{0});
    });
    user.username = "c0";
    user.role_code = "admin";
    user.organization_id = sh.org;
    user.location_id = sh.location;
    const auto month = whole_days(sh, 30);
    for (auto _ : state) {
        const auto paths = db::session_scope(*sh.engine, [&](Session& s) {
            return services::reports::export_reports_bundle(s, user, fmt, month.start, month.end, sh.location);
        });
        if (paths.size() != 14) state.SkipWithError("the bundle is not 14 files");
        const fs::path zip = paths.front().parent_path() / ("reports_" + fmt + ".zip");
        benchmark::DoNotOptimize(ui::components::files::write_bundle_zip(paths, zip));
    }
}

// Everything one refresh of the reports screen reads, for the days of the third argument.
void BM_ReportsRefresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(2));
    run(state, [n](Session& s, const Shop& sh) {
        const auto range = whole_days(sh, n);
        benchmark::DoNotOptimize(reports::dashboard_today(s, sh.org, sh.location, sh.now));
        benchmark::DoNotOptimize(reports::range_totals(s, sh.org, range));
        benchmark::DoNotOptimize(reports::sales_detail(s, sh.org, range, 200));
        benchmark::DoNotOptimize(reports::sales_by_day(s, sh.org, 14, range));
        benchmark::DoNotOptimize(reports::sales_by_cashier(s, sh.org, range));
        benchmark::DoNotOptimize(reports::sales_by_terminal(s, sh.org, range));
        benchmark::DoNotOptimize(reports::sales_by_shift(s, sh.org, range, 50));
        benchmark::DoNotOptimize(reports::sales_by_product(s, sh.org, 200, range));
        benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, range));
        benchmark::DoNotOptimize(reports::tax_summary(s, sh.org, range));
        benchmark::DoNotOptimize(reports::margin_by_product(s, sh.org, range, 50));
        benchmark::DoNotOptimize(reports::promotion_usage(s, sh.org, range, 50));
        // The screen shows the first 200 products of each inventory table.
        benchmark::DoNotOptimize(
            reports::inventory_exception_reports(s, sh.org, sh.location, db::Date{floor<days>(sh.now)}, 200));
    });
}

// The dashboard's refresh (7 days), the year's margin and the 7-day range totals with the newest
// 0, 1,000 or 10,000 completed sales on the waiting list (a large sync batch, a counter that
// stopped; third argument), the fourth picking the report. The sales put on the list stay in the
// summary too, so their figures count twice: what is timed is the reading, the same as for sales
// truly waiting. The list is emptied again after the case.
void BM_ReportsWithWaiting(benchmark::State& state) {
    Shop& sh = shop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::int64_t waiting = state.range(2);
    const int report = static_cast<int>(state.range(3));
    static const char* const NAMES[] = {"dashboard_7", "margin_365", "range_totals_7"};
    state.SetLabel(NAMES[report]);
    auto set_waiting = [&](std::int64_t n) {
        db::session_scope(*sh.engine, [&](Session& s) {
            s.execute("DELETE FROM sales_summary_waiting");
            if (n > 0) {
                s.execute("INSERT INTO sales_summary_waiting (sale_id, organization_id, created_at) SELECT id,"
                          " organization_id, created_at FROM sales WHERE organization_id = ? AND status = ?"
                          " ORDER BY created_at DESC, id DESC LIMIT ?",
                          {sh.org, std::string("completed"), n});
            }
        });
    };
    set_waiting(waiting);
    for (auto _ : state) {
        db::session_scope(*sh.engine, [&](Session& s) {
            switch (report) {
                case 0: {
                    const auto window = whole_days(sh, 7);
                    benchmark::DoNotOptimize(reports::dashboard_kpis(s, sh.org, sh.location, sh.now));
                    benchmark::DoNotOptimize(reports::sales_trend(s, sh.org, 7, sh.now));
                    benchmark::DoNotOptimize(reports::sales_by_category(s, sh.org, window));
                    benchmark::DoNotOptimize(reports::payments_by_method(s, sh.org, window));
                    benchmark::DoNotOptimize(reports::recent_sales(s, sh.org, 6));
                    benchmark::DoNotOptimize(dashboard_low_stock(s, sh));
                    benchmark::DoNotOptimize(dashboard_expiring(s, sh));
                    break;
                }
                case 1: benchmark::DoNotOptimize(reports::margin_by_product(s, sh.org, last_days(sh, 365))); break;
                default: benchmark::DoNotOptimize(reports::range_totals(s, sh.org, last_days(sh, 7)));
            }
        }, db::Access::read);
    }
    set_waiting(0);
}

// At least three runs each: the first fills the connection's page cache. The largest history
// (1,000,000 sales over 1,000,000 products) is what the screens are held to.
#define TAVRIN_REPORT_BENCH(fn)                                                                  \
    BENCHMARK(fn)->MeasureProcessCPUTime()->Args({100'000, 100'000})->Args({1'000'000, 100'000})->Args({3'000'000, 1'000'000}) \
        ->Unit(benchmark::kMillisecond)->MinTime(1.0)
TAVRIN_REPORT_BENCH(BM_DashboardKpis);
TAVRIN_REPORT_BENCH(BM_DashboardTrend);
TAVRIN_REPORT_BENCH(BM_SalesByProductMonth);
TAVRIN_REPORT_BENCH(BM_SalesReportMonth);
TAVRIN_REPORT_BENCH(BM_MarginYear);
TAVRIN_REPORT_BENCH(BM_StockValuationLocation);
TAVRIN_REPORT_BENCH(BM_ExpiryList);
// Long enough for several runs of a slow count, so the first (cold) one does not stand alone.
BENCHMARK(BM_LowStockCount)->MeasureProcessCPUTime()->Args({100'000, 1'000'000})->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ExpiringCount)->MeasureProcessCPUTime()->Args({100'000, 1'000'000})->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_DashboardRefresh)->MeasureProcessCPUTime()->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {7, 30}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_DashboardSales)->MeasureProcessCPUTime()->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {7, 30}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_DashboardStock)->MeasureProcessCPUTime()->Args({3'000'000, 1'000'000})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReportsBlock)->MeasureProcessCPUTime()->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {14, 365}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthBundle)->MeasureProcessCPUTime()->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ReportsWithWaiting)->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {0, 1'000, 10'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_ReportsRefresh)->MeasureProcessCPUTime()->MeasureProcessCPUTime()
    ->ArgsProduct({{3'000'000}, {1'000'000}, {14, 365}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
