// compute_totals on a large till cart; the screens call it after every change to a cart.
#include "tavrin/services/sales_cart.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using tavrin::services::sales::CartLine;
using tavrin::utils::Decimal;

// 200 lines mixing pieces and weighed goods, three tax rates and some line discounts.
std::vector<CartLine> big_cart() {
    const Decimal rates[] = {Decimal(0), Decimal(16), Decimal::parse("17.5")};
    std::vector<CartLine> lines;
    for (int i = 0; i < 200; ++i) {
        CartLine l;
        l.product_id = i + 1;
        l.description = "item";
        if (i % 4 == 0) {
            l.sold_by = "weight";
            l.qty = 250 + 37 * i;  // grams
            l.unit_price_minor = 4990 + i;
        } else {
            l.qty = 1 + i % 5;
            l.unit_price_minor = 199 + 13 * i;
        }
        l.tax_rate = rates[i % 3];
        if (i % 7 == 0) l.discount_minor = 25 + i;
        lines.push_back(std::move(l));
    }
    return lines;
}

void BM_compute_totals(benchmark::State& state) {
    const bool tax_inclusive = state.range(0) != 0;
    const auto lines = big_cart();
    const auto plain = tavrin::services::sales::compute_totals(lines, tax_inclusive);
    const std::int64_t order_discount = plain.total_minor / 13;  // spread over every line
    for (auto _ : state) {
        auto t = tavrin::services::sales::compute_totals(lines, tax_inclusive, order_discount);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_compute_totals)->ArgName("tax_inclusive")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
