// A till sale with every stored figure kept (the sales summary tables as the program's start
// makes them, shift figures, open balances): complete_sale of a 10-line cart with two tenders,
// beside the bare prepared inserts of the same sale's own rows, both in turn within each
// iteration of the same run. The sale's summary figures wait to be counted off the till's
// commit; the count is what the deferral moved elsewhere, so it is timed too, in the same run.
//
// BM_SaleWithFiguresOverBare: arguments the backend (0 the encrypted local file, 1 the server
// named by TAVRIN_TEST_MYSQL_*), the catalogue's size (10 or 1,000,000 products) and the sales
// counted together (1: each counted after it, as the counter does for a till's sales seconds
// apart; more: a burst of sales one count takes at once). Counters: sale_us, bare_us and count_us
// per sale; ratio = sale over bare (goal 1.3), with_count_ratio = sale and its count over bare
// (goal 1.5).
//
// BM_TillSaleWithCounter: the same sale as a till makes it, a pause between sales, in blocks with
// the program's counter stopped and running (it counts off each commit, on its own thread, as in
// the program); p50_without_us, p50_with_us and their ratio (goal 1.05), p99 of each.
#include "bench_support.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/stock.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace models = tavrin::db::models;
namespace sales = tavrin::services::sales;
using namespace tavrin;
using db::Record;
using db::Session;

constexpr int LINES = 10;
// The unit price of the cart's line i.
constexpr std::int64_t price_of(int i) { return 1000 + 100 * i; }
constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fixture {
    std::unique_ptr<bench::ScratchDatabase> local;  // holds the data directory either way
    std::shared_ptr<db::Engine> server;
    std::string server_name;
    db::Engine* engine = nullptr;
    domain::SessionUser cashier;
    std::vector<std::int64_t> sold;  // the cart's products, spread over the catalogue
    std::int64_t bare_number = 0;

    Fixture(bool on_server, std::int64_t catalogue) {
        local = std::make_unique<bench::ScratchDatabase>(bench::ScratchOptions{"tavrin-bench-sale-figures", KEY});
        engine = local->engine.get();
        if (on_server) {
            const auto options = bench::test_server();
            if (!options) throw std::runtime_error("TAVRIN_TEST_MYSQL_HOST is not set");
            server_name = "tavrin_bench_sale_figures_" + std::to_string(catalogue);
            bench::drop_server_database(*options, server_name);
            server = bench::create_server_database(*options, server_name);
            engine = server.get();
        }
        // The start's own set-up: the summary tables made (and current on a fresh database).
        services::runtime::set_up_database(*engine, local->dir / "tavrin.db", false);
        db::session_scope(*engine, [&](Session& s) {
            auto add = [&](const db::TableDef& t, Record r) { return db::insert(s, t, std::move(r)).id(); };
            const auto org = add(models::organization(), {{"name", "Shop"}});
            const auto loc = add(models::location(), {{"organization_id", org}, {"name", "Main"}});
            // The cashiers' own role (the start may have made it): each sale reads the actor's
            // rights through it, as a signed-in cashier's sale does.
            const auto roles = s.query("SELECT id FROM roles WHERE code = ?", {std::string("cashier")});
            const auto role = roles.empty() ? add(models::role(), {{"code", "cashier"}, {"name_key", "role"}})
                                            : roles.front().get_int(std::size_t{0});
            cashier.id = add(models::user(), {{"organization_id", org}, {"role_id", role}, {"username", "bench"},
                                              {"display_name", "bench"}, {"pin_hash", "0"}});
            cashier.role_code = "cashier";
            cashier.organization_id = org;
            cashier.location_id = loc;
            if (s.query("SELECT 1 FROM currencies WHERE is_base = ?", {true}).empty())
                add(models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            std::vector<std::int64_t> categories;
            for (int i = 0; i < 8; ++i)
                categories.push_back(add(models::category(), {{"organization_id", org}, {"name", "Category " + std::to_string(i)}}));
            bench::CatalogueWriter writer(s, org);
            std::mt19937 rng(47);
            const std::int64_t step = catalogue / LINES;
            for (std::int64_t i = 0; i < catalogue; ++i) {
                bench::CatalogueProduct p;
                p.name = bench::catalogue_name(rng, static_cast<int>(i));
                // Built apart: GCC 12 warns falsely (-Wrestrict) on "S" + string at -O3.
                std::string sku(1, 'S');
                sku += std::to_string(i);
                p.sku = std::move(sku);
                p.barcode = bench::primary_code(i);
                p.category_id = categories[static_cast<std::size_t>(i % 8)];
                // The cart's products at the prices the cart gives them: the sale checks them.
                const bool in_cart = i % step == 0 && static_cast<int>(sold.size()) < LINES;
                p.sell_price_minor = in_cart ? price_of(static_cast<int>(sold.size())) : 1000 + i % 900;
                const std::int64_t id = writer.add(p);
                if (in_cart) sold.push_back(id);
            }
            services::stock::DeltaOptions d;
            d.allow_negative = true;
            for (std::int64_t id : sold)
                services::stock::apply_delta(s, loc, id, 1'000'000'000, services::stock::REASON_RECEIVE, d);
        });
        bench::ensure_bare_series(*engine, cashier);
        bench::set_sync_terminal(false);
    }

    ~Fixture() {
        if (server) {
            server->dispose();
            server.reset();
            bench::drop_server_database(*bench::test_server(), server_name);
        }
    }

    sales::Cart cart() const {
        sales::Cart c;
        for (int i = 0; i < LINES; ++i) {
            sales::CartLine l;
            l.product_id = sold[static_cast<std::size_t>(i)];
            l.qty = 1 + i % 3;
            l.unit_price_minor = price_of(i);
            l.tax_rate = utils::Decimal(16);
            c.lines.push_back(std::move(l));
        }
        return c;
    }

    void bare_sale() {
        std::vector<bench::BareLine> lines;
        lines.reserve(LINES);
        for (int i = 0; i < LINES; ++i) {
            lines.push_back({sold[static_cast<std::size_t>(i)], "Product " + std::to_string(i), 1 + i % 3, price_of(i)});
        }
        bench::write_bare_sale(*engine, cashier, ++bare_number, lines, false);
    }
};

Fixture& fixture(bool on_server, std::int64_t catalogue) {
    static std::map<std::pair<bool, std::int64_t>, std::unique_ptr<Fixture>> made;
    auto& f = made[{on_server, catalogue}];
    if (!f) f = std::make_unique<Fixture>(on_server, catalogue);
    return *f;
}

const std::vector<sales::Tender>& tenders() {
    static const std::vector<sales::Tender> t = {{"card", 10'000, std::nullopt, std::nullopt},
                                                 {"cash", 100'000, 100'000, 0}};
    return t;
}

// The fixture of the case's backend (first argument) and catalogue (second); none, the case
// skipped, for the server without one named.
Fixture* fixture_of(benchmark::State& state) {
    const bool on_server = state.range(0) != 0;
    if (on_server && !bench::test_server()) {
        state.SkipWithError("TAVRIN_TEST_MYSQL_HOST is not set");
        return nullptr;
    }
    return &fixture(on_server, state.range(1));
}

void BM_SaleWithFiguresOverBare(benchmark::State& state) {
    Fixture* given = fixture_of(state);
    if (given == nullptr) return;
    Fixture& f = *given;
    const std::int64_t burst = state.range(2);
    const sales::Cart cart = f.cart();
    services::sales_summary::count_waiting(*f.engine);  // what an earlier case left
    bench::Clock::duration service{}, direct{}, counting{};
    std::int64_t sold = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < burst; ++i) {
            const auto t0 = bench::Clock::now();
            auto sale = db::session_scope(*f.engine, [&](Session& s) {
                return sales::complete_sale(s, f.cashier, cart, tenders());
            });
            benchmark::DoNotOptimize(sale);
            const auto t1 = bench::Clock::now();
            f.bare_sale();
            service += t1 - t0;
            direct += bench::Clock::now() - t1;
        }
        const auto t2 = bench::Clock::now();
        if (services::sales_summary::count_waiting(*f.engine) != burst) state.SkipWithError("the count missed sales");
        counting += bench::Clock::now() - t2;
        sold += burst;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(sold, 1));
    const double s_us = bench::us_of(service) / n;
    const double d_us = bench::us_of(direct) / n;
    const double c_us = bench::us_of(counting) / n;
    state.counters["sale_us"] = s_us;
    state.counters["bare_us"] = d_us;
    state.counters["count_us"] = c_us;
    state.counters["ratio"] = d_us > 0 ? s_us / d_us : 0;
    state.counters["with_count_ratio"] = d_us > 0 ? (s_us + c_us) / d_us : 0;
}
BENCHMARK(BM_SaleWithFiguresOverBare)
    ->ArgNames({"server", "products", "burst"})
    ->ArgsProduct({{0, 1}, {10, 1'000'000}, {1, 20}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

// Blocks of sales a pause apart, the counter stopped for one block and running for the next, so
// both sides see the same machine; only the sale's own unit of work is timed.
void BM_TillSaleWithCounter(benchmark::State& state) {
    Fixture* given = fixture_of(state);
    if (given == nullptr) return;
    Fixture& f = *given;
    const std::shared_ptr<db::Engine> engine =
        f.server ? f.server : std::static_pointer_cast<db::Engine>(f.local->engine);
    const sales::Cart cart = f.cart();
    constexpr int BLOCK = 50;
    constexpr auto PAUSE = std::chrono::milliseconds{60};
    bench::Latencies without, with;
    for (auto _ : state) {
        for (const bool counting : {false, true}) {
            services::sales_summary::count_waiting(*engine);
            if (counting) services::sales_summary::start_counting(engine);
            for (int i = 0; i < BLOCK; ++i) {
                std::this_thread::sleep_for(PAUSE);
                const auto t0 = bench::Clock::now();
                auto sale = db::session_scope(*engine, [&](Session& s) {
                    return sales::complete_sale(s, f.cashier, cart, tenders());
                });
                benchmark::DoNotOptimize(sale);
                (counting ? with : without).add(bench::Clock::now() - t0);
            }
            // Whatever the counter has not reached yet is counted by the next block's start.
            if (counting) services::sales_summary::stop_counting();
        }
    }
    const double p50_without = bench::us_of(without.percentile(0.5));
    const double p50_with = bench::us_of(with.percentile(0.5));
    state.counters["n_each"] = static_cast<double>(with.size());
    state.counters["p50_without_us"] = p50_without;
    state.counters["p50_with_us"] = p50_with;
    state.counters["p99_without_us"] = bench::us_of(without.percentile(0.99));
    state.counters["p99_with_us"] = bench::us_of(with.percentile(0.99));
    state.counters["p50_ratio"] = p50_without > 0 ? p50_with / p50_without : 0;
}
BENCHMARK(BM_TillSaleWithCounter)
    ->ArgNames({"server", "products"})
    ->ArgsProduct({{0, 1}, {10, 1'000'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace
