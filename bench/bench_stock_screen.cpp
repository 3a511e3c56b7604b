// The reads of the stock screen at a shop's scale, on the encrypted local file: 100,000 products
// (TAVRIN_BENCH_PRODUCTS)
// in 5 warehouses with 1,000,000 movements over a year. Each case is one tab's first page (or the
// value line) as the screen reads it in its read-only unit of work, over all warehouses and over
// one; the set-up is built once and not measured. The searched cases type a different text at
// each call, and the CPU column is the whole process's.
#include "bench_support.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/stock.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
namespace stock = services::stock;
using bench::Clock;
using db::Session;

namespace {

// TAVRIN_BENCH_PRODUCTS gives another catalogue (1,000,000 for the shop the movement search is
// held to).
const int PRODUCTS = [] {
    const char* v = std::getenv("TAVRIN_BENCH_PRODUCTS");
    return v != nullptr ? std::atoi(v) : 100'000;
}();
constexpr int WAREHOUSES = 5;
constexpr int MOVEMENTS = 1'000'000;

// TAVRIN_BENCH_SHOP_CACHE names a folder where the shop built by one run is kept for the next
// (one file per catalogue size); without it every run builds its own.
std::optional<std::filesystem::path> kept_shop() {
    const char* v = std::getenv("TAVRIN_BENCH_SHOP_CACHE");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v) / ("stock-shop-" + std::to_string(PRODUCTS) + ".db");
}

bench::ScratchOptions shop_options() {
    bench::ScratchOptions o{"tavrin-bench-stock", std::string(64, 'c'), bench::ScratchOptions::DataDir::subfolder};
    if (const auto kept = kept_shop(); kept && std::filesystem::exists(*kept)) o.copy_of = kept;
    return o;
}

// The gap between two movements of the generated ledger.
constexpr std::chrono::seconds STEP{31};

struct Shop : bench::ScratchDatabase {
    std::int64_t org = 0;
    std::vector<std::int64_t> warehouses;
    db::DateTime now = db::utcnow();

    Shop() : ScratchDatabase(shop_options()) {
        if (kept_shop() && std::filesystem::exists(*kept_shop())) {
            db::session_scope(*engine, [&](Session& s) {
                org = s.query("SELECT MIN(id) FROM organizations").front().get_int(0);
                for (const db::Row& r : s.query("SELECT id FROM locations ORDER BY id")) warehouses.push_back(r.get_int(0));
                now = s.query("SELECT MAX(created_at) FROM stock_movements").front().get_datetime(0) + STEP;
            });
            // As a start would: the index made again if its form changed since the shop was kept.
            db::session_scope(*engine, [](Session& s) { services::search_index::ensure_search_index(s); });
            return;
        }
        build();
        if (const auto kept = kept_shop()) save_copy(*kept);
    }

    void build() {
        db::session_scope(*engine, [&](Session& s) {
            db::insert(s, db::models::currency(), db::Record{{"code", "MZN"}, {"symbol", "MT"},
                                                             {"decimal_places", std::int64_t{2}}, {"is_base", true}});
            org = db::insert(s, db::models::organization(), db::Record{{"name", "Bench"}}).id();
            for (int w = 0; w < WAREHOUSES; ++w)
                warehouses.push_back(db::insert(s, db::models::location(),
                                                db::Record{{"organization_id", org},
                                                           {"name", "Warehouse " + std::to_string(w)},
                                                           {"is_default", w == 0}})
                                         .id());
            std::mt19937 rng(7);
            std::vector<std::int64_t> products;
            {
                bench::CatalogueWriter writer(s, org);
                for (int i = 0; i < PRODUCTS; ++i) {
                    bench::CatalogueProduct p;
                    p.name = bench::catalogue_name(rng, i);
                    p.sku = "SKU" + std::to_string(i);
                    p.barcode = bench::primary_code(i);
                    p.sell_price_minor = 1000 + i % 5000;
                    p.cost_price_minor = 600 + i % 3000;
                    products.push_back(writer.add(p));
                }
            }
            // Movements spread over the year, each product at each warehouse summed into its balance.
            std::vector<std::int64_t> balance(static_cast<std::size_t>(PRODUCTS) * WAREHOUSES, 0);
            {
                bench::Bulk moves(s, "stock_movements",
                                  {"location_id", "product_id", "reason_code", "qty_delta", "qty_after", "public_id",
                                   "created_at"});
                std::uniform_int_distribution<int> pick(0, PRODUCTS - 1), where(0, WAREHOUSES - 1), qty(-3, 12);
                for (int m = 0; m < MOVEMENTS; ++m) {
                    const int p = pick(rng), w = where(rng);
                    const int delta = qty(rng);
                    auto& b = balance[static_cast<std::size_t>(p) * WAREHOUSES + static_cast<std::size_t>(w)];
                    b += delta;
                    moves.add({warehouses[static_cast<std::size_t>(w)], products[static_cast<std::size_t>(p)],
                               std::string(delta < 0 ? "sale" : "receive"), std::int64_t{delta}, b,
                               "bench-mv-" + std::to_string(m),
                               now - STEP * static_cast<std::int64_t>(MOVEMENTS - m)});
                }
            }
            bench::Bulk balances(s, "stock_balances", {"location_id", "product_id", "qty"});
            for (int p = 0; p < PRODUCTS; ++p)
                for (int w = 0; w < WAREHOUSES; ++w)
                    balances.add({warehouses[static_cast<std::size_t>(w)], products[static_cast<std::size_t>(p)],
                                  balance[static_cast<std::size_t>(p) * WAREHOUSES + static_cast<std::size_t>(w)]});
        });
        // The catalogue's search index, as the program's start builds it.
        db::session_scope(*engine, [](Session& s) { services::search_index::ensure_search_index(s); });
    }
};

Shop& shop() {
    static std::unique_ptr<Shop> s = std::make_unique<Shop>();
    return *s;
}

// Arg 0: all warehouses; 1: the second warehouse.
std::optional<std::int64_t> warehouse_of(const benchmark::State& state) {
    if (state.range(0) == 0) return std::nullopt;
    return shop().warehouses[1];
}

void measure(benchmark::State& state, const std::function<std::size_t(Session&, std::optional<std::int64_t>)>& read) {
    Shop& s = shop();
    const auto where = warehouse_of(state);
    std::size_t rows = 0;
    double slowest = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rows = db::session_scope(*s.engine, [&](Session& session) { return read(session, where); }, db::Access::read);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        slowest = std::max(slowest, took);
        state.SetIterationTime(took);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["slowest_ms"] = slowest * 1000;
}

const stock::RowPage FIRST{200, 0};

void BM_OnHand(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t> w) {
        return w ? stock::balances_page(s, *w, "", true, FIRST).size()
                 : stock::balances_by_warehouse_page(s, shop().org, "", FIRST).size();
    });
}

// A different text at each call, as users type them: one text again and again times a warm cache.
std::function<const std::string&()> next_text(const benchmark::State& state, std::uint32_t seed) {
    auto texts = std::make_shared<std::vector<std::string>>(
        bench::spread_of_texts(static_cast<std::size_t>(state.max_iterations), seed));
    auto at = std::make_shared<std::size_t>(0);
    return [texts, at]() -> const std::string& { return (*texts)[(*at)++ % texts->size()]; };
}

void BM_OnHandSearch(benchmark::State& state) {
    const auto text = next_text(state, 41 + static_cast<std::uint32_t>(state.range(0)));
    measure(state, [&](Session& s, std::optional<std::int64_t> w) {
        const std::string& t = text();
        return w ? stock::balances_page(s, *w, t, true, FIRST).size()
                 : stock::balances_by_warehouse_page(s, shop().org, t, FIRST).size();
    });
}

void BM_Period(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t> w) {
        const auto from = shop().now - std::chrono::hours(24 * 30);
        std::size_t n = 0;
        for (std::int64_t id : w ? std::vector<std::int64_t>{*w} : shop().warehouses)
            n += stock::period_activity_page(s, id, from, shop().now, "", FIRST).size();
        return n;
    });
}

void BM_Low(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t> w) {
        return stock::low_stock_page(s, shop().org, w, "", FIRST).size();
    });
}

void BM_Expiring(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t>) {
        const auto rows = stock::expiring_page(s, shop().org, "", FIRST);
        std::vector<std::int64_t> ids;
        for (const auto& r : rows) ids.push_back(r.product.id);
        return rows.size() + stock::quantities_by_location(s, shop().org, ids).size();
    });
}

// The movements of one warehouse, else of all of them.
stock::MovementQuery movements_of(std::optional<std::int64_t> w) {
    stock::MovementQuery q;
    if (w)
        q.location_id = w;
    else
        q.organization_id = shop().org;
    return q;
}

void BM_Movements(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t> w) { return stock::list_movements(s, movements_of(w)).size(); });
}

// The first page of the movements of the last year that `text` finds, as the screen reads it.
std::size_t searched_over_a_year(Session& s, std::optional<std::int64_t> w, const std::string& text) {
    stock::MovementQuery q = movements_of(w);
    q.query = text;
    q.from_dt = shop().now - std::chrono::hours(24 * 365);
    q.to_dt = shop().now;
    return stock::list_movements(s, q).size();
}

void BM_MovementsOfAYearSearched(benchmark::State& state) {
    const auto text = next_text(state, 43 + static_cast<std::uint32_t>(state.range(0)));
    measure(state, [&](Session& s, std::optional<std::int64_t> w) {
        return searched_over_a_year(s, w, text());
    });
}

// Over a year, a different text each time (a word or its start, a SKU, the start of a barcode
// that every product shares, a text nothing holds), so no case times one warm text only.
void BM_MovementsOfAYearSearchedSpread(benchmark::State& state) {
    const std::vector<std::string> texts = bench::spread_of_texts(static_cast<std::size_t>(state.max_iterations), 41);
    std::size_t next = 0;
    measure(state, [&](Session& s, std::optional<std::int64_t> w) {
        return searched_over_a_year(s, w, texts[next++ % texts.size()]);
    });
}

// Over a year, a whole word of the catalogue each time (one product in 32 carries each), "leite"
// first: the commonest texts a user types that still leave most products out.
void BM_MovementsOfAYearSearchedCommon(benchmark::State& state) {
    std::vector<std::string> words;
    for (const char* w : bench::CATALOGUE_WORDS) words.emplace_back(w);
    std::rotate(words.begin(), words.begin() + 4, words.end());  // "Leite"
    std::size_t next = 0;
    measure(state, [&](Session& s, std::optional<std::int64_t> w) {
        return searched_over_a_year(s, w, words[next++ % words.size()]);
    });
}

void BM_Valuation(benchmark::State& state) {
    measure(state, [](Session& s, std::optional<std::int64_t> w) {
        return static_cast<std::size_t>(
            stock::stock_valuation_minor(s, w, w ? std::nullopt : std::optional<std::int64_t>(shop().org)) != 0);
    });
}

void args(benchmark::internal::Benchmark* b) {
    b->ArgName("one_warehouse")->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_OnHand)->Apply(args);
BENCHMARK(BM_OnHandSearch)->Apply(args);
BENCHMARK(BM_Period)->Apply(args);
BENCHMARK(BM_Low)->Apply(args);
BENCHMARK(BM_Expiring)->Apply(args);
BENCHMARK(BM_Movements)->Apply(args);
BENCHMARK(BM_MovementsOfAYearSearched)->Apply(args);
BENCHMARK(BM_MovementsOfAYearSearchedSpread)
    ->ArgName("one_warehouse")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovementsOfAYearSearchedCommon)->Apply(args);
BENCHMARK(BM_Valuation)->Apply(args);
