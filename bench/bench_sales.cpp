// Completing a till sale on the encrypted local file: complete_sale of a 10-line cart with two
// tenders, against the same rows written by bare prepared statements in one transaction (the
// sale, 10 lines, 2 payments, 10 movements, 10 balance updates, the audit entry and the
// outbox rows), so the ratio shows what the service adds over the writes themselves. Both
// commit, as the till does. Argument 1: a sync terminal (23 outbox rows per sale); 0: a
// stand-alone till (no outbox rows on either side). ServiceOverBare also times one synchronous
// 4 kB write in the same folder within each iteration ("sync_write_us", "over_sync_write": the
// sale's time over it), on the program's write-ahead log and, second argument 0, on the rollback
// journal for comparison.
#include "bench_support.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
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

// A data directory and an encrypted database of their own for the whole run, with one shop,
// its cashier and ten products with ample stock.
struct Fixture : bench::ScratchDatabase {
    domain::SessionUser cashier;
    std::vector<std::int64_t> products;

    explicit Fixture(bool write_ahead_log = true)
        : ScratchDatabase({"tavrin-bench-sales", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                           bench::ScratchOptions::DataDir::folder, write_ahead_log}) {
        db::session_scope(*engine, [&](Session& s) {
            auto add = [&](const db::TableDef& t, Record r) { return db::insert(s, t, std::move(r)).id(); };
            const auto org = add(models::organization(), {{"name", "Shop"}});
            const auto loc = add(models::location(), {{"organization_id", org}, {"name", "Main"}});
            const auto role = add(models::role(), {{"code", "cashier"}, {"name_key", "role"}});
            cashier.id = add(models::user(), {{"organization_id", org}, {"role_id", role}, {"username", "c"},
                                              {"display_name", "c"}, {"pin_hash", "0"}});
            cashier.role_code = "cashier";
            cashier.organization_id = org;
            cashier.location_id = loc;
            add(models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            for (int i = 0; i < LINES; ++i) {
                const auto id = add(models::product(), {{"organization_id", org},
                                                        {"name", "Product " + std::to_string(i)},
                                                        {"sku", std::to_string(i)},
                                                        {"tax_rate", utils::Decimal(16)}});
                services::stock::DeltaOptions d;
                d.allow_negative = true;
                services::stock::apply_delta(s, loc, id, 1'000'000'000, services::stock::REASON_RECEIVE, d);
                products.push_back(id);
            }
        });
    }

    sales::Cart cart() const {
        sales::Cart c;
        for (int i = 0; i < LINES; ++i) {
            sales::CartLine l;
            l.product_id = products[static_cast<std::size_t>(i)];
            l.qty = 1 + i % 3;
            l.unit_price_minor = 1000 + 100 * i;
            l.tax_rate = utils::Decimal(16);
            c.lines.push_back(std::move(l));
        }
        return c;
    }
};

Fixture& fixture(bool write_ahead_log = true) {
    static Fixture f;
    if (write_ahead_log) return f;
    static Fixture journal(false);
    return journal;
}

const std::vector<sales::Tender>& tenders() {
    static const std::vector<sales::Tender> t = {{"card", 10'000, std::nullopt, std::nullopt},
                                                 {"cash", 100'000, 100'000, 0}};
    return t;
}

void service_sale(Fixture& f, const sales::Cart& cart) {
    auto sale = db::session_scope(*f.engine, [&](Session& s) {
        return sales::complete_sale(s, f.cashier, cart, tenders());
    });
    benchmark::DoNotOptimize(sale);
}

// The same rows as the cart's sale, written directly.
class BareSale {
public:
    explicit BareSale(Fixture& f) : f_(f) { bench::ensure_bare_series(*f.engine, f.cashier); }

    void run(bool terminal) {
        std::vector<bench::BareLine> lines;
        lines.reserve(LINES);
        for (int i = 0; i < LINES; ++i) {
            lines.push_back({f_.products[static_cast<std::size_t>(i)], "Product " + std::to_string(i), 1 + i % 3,
                             1000 + 100 * i});
        }
        bench::write_bare_sale(*f_.engine, f_.cashier, ++number_, lines, terminal);
    }

private:
    Fixture& f_;
    std::int64_t number_ = 0;
};

BareSale& bare(bool write_ahead_log = true) {
    static BareSale b(fixture());
    if (write_ahead_log) return b;
    static BareSale journal(fixture(false));
    return journal;
}

void BM_CompleteSale(benchmark::State& state) {
    Fixture& f = fixture();
    bench::set_sync_terminal(state.range(0) != 0);
    const sales::Cart cart = f.cart();
    for (auto _ : state) service_sale(f, cart);
}
BENCHMARK(BM_CompleteSale)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BareSaleInserts(benchmark::State& state) {
    BareSale& b = bare();
    const bool terminal = state.range(0) != 0;
    for (auto _ : state) b.run(terminal);
}
BENCHMARK(BM_BareSaleInserts)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Both in turn within each iteration, so the file's growth and the disk's moods reach both alike;
// the counters give each one's mean time and their ratio (the goal is at most 1.3).
void BM_ServiceOverBare(benchmark::State& state) {
    const bool wal = state.range(1) != 0;
    Fixture& f = fixture(wal);
    BareSale& b = bare(wal);
    const bool terminal = state.range(0) != 0;
    bench::set_sync_terminal(terminal);
    const sales::Cart cart = f.cart();
    using clock = std::chrono::steady_clock;
    clock::duration service{}, direct{}, sync_write{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        service_sale(f, cart);
        const auto t1 = clock::now();
        b.run(terminal);
        const auto t2 = clock::now();
        service += t1 - t0;
        direct += t2 - t1;
        sync_write += bench::one_synchronous_write(f.dir);
    }
    const double s_us = std::chrono::duration<double, std::micro>(service).count();
    const double d_us = std::chrono::duration<double, std::micro>(direct).count();
    const double w_us = std::chrono::duration<double, std::micro>(sync_write).count();
    state.counters["service_us"] = benchmark::Counter(s_us, benchmark::Counter::kAvgIterations);
    state.counters["bare_us"] = benchmark::Counter(d_us, benchmark::Counter::kAvgIterations);
    state.counters["sync_write_us"] = benchmark::Counter(w_us, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = d_us > 0 ? s_us / d_us : 0;
    state.counters["over_sync_write"] = w_us > 0 ? s_us / w_us : 0;
}
BENCHMARK(BM_ServiceOverBare)
    ->ArgNames({"terminal", "wal"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(5);

}  // namespace
