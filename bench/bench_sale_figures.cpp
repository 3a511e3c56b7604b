// A till sale with every stored figure kept (the sales summary tables as the program's start
// makes them, shift figures, open balances): complete_sale of a 10-line cart with two tenders,
// beside the bare prepared inserts of the same sale's own rows, both in turn within each
// iteration of the same run. Arguments: the backend (0 the encrypted local file, 1 the server
// named by TAVRIN_TEST_MYSQL_*) and the catalogue's size (10 or 1,000,000 products). The
// counters give each side's mean time and their ratio (the goal is at most 1.3). The sale's
// summary figures wait to be counted off the till's commit; each is counted after the pair,
// as the program's counter does after each sale: count_us, outside the ratio.
#include "bench_support.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/stock.hpp"

#include <benchmark/benchmark.h>

#include <map>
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
                p.sell_price_minor = 1000 + i % 900;
                const std::int64_t id = writer.add(p);
                if (i % step == 0 && static_cast<int>(sold.size()) < LINES) sold.push_back(id);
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
            l.unit_price_minor = 1000 + 100 * i;
            l.tax_rate = utils::Decimal(16);
            c.lines.push_back(std::move(l));
        }
        return c;
    }

    void bare_sale() {
        std::vector<bench::BareLine> lines;
        lines.reserve(LINES);
        for (int i = 0; i < LINES; ++i) {
            lines.push_back({sold[static_cast<std::size_t>(i)], "Product " + std::to_string(i), 1 + i % 3,
                             1000 + 100 * i});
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

void BM_SaleWithFiguresOverBare(benchmark::State& state) {
    const bool on_server = state.range(0) != 0;
    if (on_server && !bench::test_server()) {
        state.SkipWithError("TAVRIN_TEST_MYSQL_HOST is not set");
        return;
    }
    Fixture& f = fixture(on_server, state.range(1));
    const sales::Cart cart = f.cart();
    bench::Clock::duration service{}, direct{}, counting{};
    for (auto _ : state) {
        const auto t0 = bench::Clock::now();
        auto sale = db::session_scope(*f.engine, [&](Session& s) {
            return sales::complete_sale(s, f.cashier, cart, tenders());
        });
        benchmark::DoNotOptimize(sale);
        const auto t1 = bench::Clock::now();
        f.bare_sale();
        const auto t2 = bench::Clock::now();
        services::sales_summary::count_waiting(*f.engine);
        const auto t3 = bench::Clock::now();
        service += t1 - t0;
        direct += t2 - t1;
        counting += t3 - t2;
    }
    const double s_us = bench::us_of(service);
    const double d_us = bench::us_of(direct);
    state.counters["sale_us"] = benchmark::Counter(s_us, benchmark::Counter::kAvgIterations);
    state.counters["bare_us"] = benchmark::Counter(d_us, benchmark::Counter::kAvgIterations);
    state.counters["count_us"] = benchmark::Counter(bench::us_of(counting), benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = d_us > 0 ? s_us / d_us : 0;
}
BENCHMARK(BM_SaleWithFiguresOverBare)
    ->ArgNames({"server", "products"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 1'000'000})
    ->Args({1, 1'000'000})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

}  // namespace
