// The catalogue look-ups on a large encrypted local file: 100,000 products with 150,000 barcode
// rows (every primary code plus 50,000 alternate codes). Each measured call is one read unit of
// work, as the till makes it per scan or per keystroke of the search field; the per-call times
// are collected here and printed as median and 99th percentile (counters p50_us, p99_us).
#include "bench_support.hpp"

#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/search_index.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;
namespace products = services::products;
using bench::Clock;
using bench::Latencies;
using bench::alternate_code;
using bench::primary_code;

namespace {

constexpr int PRODUCTS = 100'000;
constexpr int ALTERNATES = 50'000;  // every other product has one
constexpr int CATEGORIES = 40;
constexpr std::int64_t PAGE = 51;  // the till's grid asks for its page size plus one

constexpr const auto& WORDS = bench::CATALOGUE_WORDS;
// Three-letter texts as a cashier types them, accents and case varied: words of many names,
// texts in a few (a brand, digits of codes) and texts in none.
constexpr std::array<const char*, 16> QUERIES = {"AÇÚ", "eij", "arr", "LIM", "que", "cam", "ÁGU", "sab",
                                                 "mol", "ndi", "500", "ZAM", "#12", "qxz", "777", "wkq"};

std::string plu_of(int i) { return std::to_string(10'000 + i); }  // every tenth product

struct Catalogue : bench::ScratchDatabase {
    std::int64_t org = 0;

    Catalogue() : ScratchDatabase({"tavrin-bench-catalog", std::string(64, 'c'), bench::ScratchOptions::DataDir::untouched}) {
        const auto t0 = Clock::now();
        db::session_scope(*engine, [&](db::Session& s) { fill(s); });
        const auto t1 = Clock::now();
        db::session_scope(*engine, [](db::Session& s) { products::ensure_search_index(s); });
        const auto t2 = Clock::now();
        std::printf("catalogue: %d products, %d barcode rows inserted in %.0f ms; search index built in %.0f ms\n",
                    PRODUCTS, PRODUCTS + ALTERNATES, bench::ms_of(t1 - t0), bench::ms_of(t2 - t1));
    }

    // Bare prepared inserts in one transaction: the fastest way in, not the service's way.
    void fill(db::Session& s) {
        org = db::insert(s, db::models::organization(), db::Record{{"name", "Bench shop"}}).id();
        std::vector<std::int64_t> categories;
        for (int c = 0; c < CATEGORIES; ++c) {
            categories.push_back(db::insert(s, db::models::category(),
                                            db::Record{{"organization_id", org}, {"name", "Category " + std::to_string(c)}})
                                     .id());
        }
        bench::CatalogueWriter rows(s, org);
        std::mt19937 rng(20261215);
        for (int i = 0; i < PRODUCTS; ++i) {
            const bool weighed = i % 10 == 0;
            const std::int64_t id =
                rows.add({categories[static_cast<std::size_t>(i % CATEGORIES)], bench::catalogue_name(rng, i),
                          "SKU-" + std::to_string(100'000 + i), primary_code(i),
                          weighed ? std::optional<std::string>(plu_of(i)) : std::nullopt, std::int64_t{1000 + i % 5000},
                          std::int64_t{700 + i % 3000}, true});
            if (i % 2 == 1) rows.add_barcode(id, alternate_code(i));
        }
    }
};

Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

template <class F>
void measure(benchmark::State& state, const char* what, F&& call) {
    Catalogue& cat = catalogue();
    std::mt19937 rng(7);
    Latencies lat;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        db::session_scope(*cat.engine, [&](db::Session& s) { call(s, cat.org, rng); }, db::Access::read);
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, what);
}

void BM_FindByBarcode_Hit(benchmark::State& state) {
    measure(state, "find_by_barcode hit", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        const int i = static_cast<int>(rng() % PRODUCTS);
        // Half primaries, half alternate codes (odd products carry one).
        const std::string code = (i % 2 == 1 && rng() % 2 == 0) ? alternate_code(i) : primary_code(i);
        auto p = products::find_by_barcode(s, org, code);
        if (!p) std::abort();
        benchmark::DoNotOptimize(p);
    });
}
BENCHMARK(BM_FindByBarcode_Hit)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_FindByBarcode_Miss(benchmark::State& state) {
    measure(state, "find_by_barcode miss", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        auto p = products::find_by_barcode(s, org, "999" + std::to_string(rng()));
        if (p) std::abort();
        benchmark::DoNotOptimize(p);
    });
}
BENCHMARK(BM_FindByBarcode_Miss)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_FindByPluOrItemRef(benchmark::State& state) {
    measure(state, "find_by_plu_or_item_ref", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        // A weighed product's label reference; the PLUs have five digits, so it is found at once.
        const int i = static_cast<int>(rng() % (PRODUCTS / 10)) * 10;
        auto p = products::find_by_plu_or_item_ref(s, org, plu_of(i));
        if (!p) std::abort();
        benchmark::DoNotOptimize(p);
    });
}
BENCHMARK(BM_FindByPluOrItemRef)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_FindByItemRef_Miss(benchmark::State& state) {
    measure(state, "find_by_plu_or_item_ref miss", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        // Every candidate (as given, stripped, zero-filled) through every step, then none.
        std::string ref = "0";
        ref += std::to_string(rng() % 900 + 100);
        auto p = products::find_by_plu_or_item_ref(s, org, ref);
        if (p) std::abort();
        benchmark::DoNotOptimize(p);
    });
}
BENCHMARK(BM_FindByItemRef_Miss)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// A page of the grid for a three-letter text.
void search_page(db::Session& s, std::int64_t org, std::mt19937& rng) {
    products::ProductQuery q;
    q.query = QUERIES[rng() % QUERIES.size()];
    q.limit = PAGE;
    auto rows = products::list_products(s, org, q);
    benchmark::DoNotOptimize(rows);
}

void BM_ListProducts_Substring_Page(benchmark::State& state) {
    measure(state, "list_products 3 letters, page", search_page);
}
BENCHMARK(BM_ListProducts_Substring_Page)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ListProducts_Substring_All(benchmark::State& state) {
    measure(state, "list_products 3 letters, all rows", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        products::ProductQuery q;
        q.query = QUERIES[rng() % QUERIES.size()];
        auto rows = products::list_products(s, org, q);
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_ListProducts_Substring_All)->Iterations(100)->Unit(benchmark::kMillisecond);

// The till's grid without a search text, first page and a page deep in the list.
void BM_ListProducts_NoText_Page(benchmark::State& state) {
    measure(state, "list_products no text, page", [](db::Session& s, std::int64_t org, std::mt19937& rng) {
        products::ProductQuery q;
        q.limit = PAGE;
        q.offset = (rng() % 2 == 0) ? 0 : 50 * PAGE;
        auto rows = products::list_products(s, org, q);
        if (rows.empty()) std::abort();
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_ListProducts_NoText_Page)->Iterations(50)->Unit(benchmark::kMillisecond);

// The same searches one text at a time, to show which kinds of text cost what.
void BM_ListProducts_ByText(benchmark::State& state) {
    Catalogue& cat = catalogue();
    for (auto _ : state) {
        for (const char* text : QUERIES) {
            Latencies lat;
            std::size_t page = 0;
            for (int i = 0; i < 20; ++i) {
                const auto t0 = Clock::now();
                db::session_scope(*cat.engine, [&](db::Session& s) {
                    products::ProductQuery q;
                    q.query = text;
                    q.limit = PAGE;
                    page = products::list_products(s, cat.org, q).size();
                }, db::Access::read);
                lat.add(Clock::now() - t0);
            }
            const std::size_t all = db::session_scope(*cat.engine, [&](db::Session& s) {
                products::ProductQuery q;
                q.query = text;
                return products::list_products(s, cat.org, q).size();
            }, db::Access::read);
            const std::string what = std::string("  \"") + text + "\": " + std::to_string(page) + " of " +
                                     std::to_string(all) + " matches";
            lat.report_us(state, what);
        }
    }
}
BENCHMARK(BM_ListProducts_ByText)->Iterations(1)->Unit(benchmark::kMillisecond);

// Who edits the catalogue in the benchmarks that change it.
domain::SessionUser admin_of(const Catalogue& cat) {
    domain::SessionUser admin;
    admin.id = 1;
    admin.role_code = std::string(domain::ROLE_ADMIN);
    admin.organization_id = cat.org;
    return admin;
}

// After a day of edits: 3,000 products renamed through the service, so their entries sit outside
// the list-ordered numbering until the next start-up rebuilds it. Runs last: it changes the data.
void BM_ListProducts_Substring_Page_AfterEdits(benchmark::State& state) {
    Catalogue& cat = catalogue();
    static const bool edited = [&] {
        const domain::SessionUser admin = admin_of(cat);
        std::mt19937 rng(99);
        db::session_scope(*cat.engine, [&](db::Session& s) {
            for (int n = 0; n < 3000; ++n) {
                const auto id = static_cast<std::int64_t>(rng() % PRODUCTS) + 1;
                const std::string name = std::string(WORDS[rng() % WORDS.size()]) + " Nova " + std::to_string(n);
                products::edit_product(s, admin, id, [&](products::Product& p) { p.name = name; });
            }
        });
        return true;
    }();
    benchmark::DoNotOptimize(edited);
    measure(state, "list_products 3 letters, page, after edits", search_page);
}
BENCHMARK(BM_ListProducts_Substring_Page_AfterEdits)->Iterations(300)->Unit(benchmark::kMillisecond);

// Saving a product from the catalogue screen: one rename per writing unit of work, committed, so
// what the commit adds (the search index kept current, the change set) is in every call.
void BM_SaveProduct(benchmark::State& state) {
    Catalogue& cat = catalogue();
    const domain::SessionUser admin = admin_of(cat);
    std::mt19937 rng(123);
    Latencies lat;
    int n = 0;
    for (auto _ : state) {
        const auto id = static_cast<std::int64_t>(rng() % PRODUCTS) + 1;
        const std::string name = std::string(WORDS[rng() % WORDS.size()]) + " Salvo " + std::to_string(++n);
        const auto t0 = Clock::now();
        db::session_scope(*cat.engine, [&](db::Session& s) {
            products::edit_product(s, admin, id, [&](products::Product& p) { p.name = name; });
        });
        lat.add(Clock::now() - t0);
    }
    lat.report_us(state, "edit_product, one per commit");
}
BENCHMARK(BM_SaveProduct)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
