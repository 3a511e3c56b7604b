// Typed amounts through to_minor and back out through format_money, a million values a pass.
#include "tavrin/utils/money.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Times parsing and formatting of money over one shared list of a million generated texts. The
// first benchmark runs both steps in a chain, and the other two time one step each. The list is
// built on first use, before a timing loop starts, so generating it is not measured.
constexpr std::size_t VALUES = 1'000'000;

// Amounts as a till sees them typed: mostly two places, some whole, some negative, some long.
const std::vector<std::string>& amount_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 rng(20240601);
        std::uniform_int_distribution<std::int64_t> magnitude(0, 99'999'999'999);
        std::vector<std::string> v;
        v.reserve(VALUES);
        for (std::size_t i = 0; i < VALUES; ++i) {
            // The shift of 0 to 27 bits spreads the sizes: the largest draw, 99,999,999,999,
            // shifted by 27 leaves 745.
            const std::int64_t m = magnitude(rng) >> (rng() % 28);
            const long long whole = m / 100;
            char buf[32];
            int n = 0;
            // For m = 12345 the cases give "123", "-123.45", "123.345" and, for two in five
            // values, "123.45". The minus is in the format, so m = 5 still gives "-0.05".
            switch (i % 5) {
                case 0: n = std::snprintf(buf, sizeof buf, "%lld", whole); break;  // whole
                case 1: n = std::snprintf(buf, sizeof buf, "-%lld.%02lld", whole, m % 100LL); break;
                case 2: n = std::snprintf(buf, sizeof buf, "%lld.%03lld", whole, m % 1000LL); break;  // rounds
                default: n = std::snprintf(buf, sizeof buf, "%lld.%02lld", whole, m % 100LL); break;
            }
            // The longest text has 13 characters, so buf never truncates and n is the real length.
            std::string t(buf, static_cast<std::size_t>(n));
            v.push_back(std::move(t));
        }
        return v;
    }();
    return texts;
}

void BM_ToMinorAndFormat(benchmark::State& state) {
    const auto& texts = amount_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            const std::int64_t minor = tavrin::utils::to_minor(t);
            std::string shown = tavrin::utils::format_money(minor, "MZN");
            benchmark::DoNotOptimize(shown);
        }
    }
    // Counts amounts, not passes, so the reported rate is per value.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ToMinorAndFormat)->Unit(benchmark::kMillisecond);

void BM_ToMinorOnly(benchmark::State& state) {
    const auto& texts = amount_texts();
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(tavrin::utils::to_minor(t));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ToMinorOnly)->Unit(benchmark::kMillisecond);

void BM_FormatOnly(benchmark::State& state) {
    std::vector<std::int64_t> minors;
    minors.reserve(VALUES);
    // Parsed ahead of the loop, so only formatting is timed.
    for (const auto& t : amount_texts()) minors.push_back(tavrin::utils::to_minor(t));
    for (auto _ : state) {
        for (const auto m : minors) {
            // Currency and options differ from the combined benchmark, so the two single-step
            // times need not add up to its time.
            std::string shown = tavrin::utils::format_money(m, "USD", "en", {.show_code = true});
            benchmark::DoNotOptimize(shown);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * minors.size()));
}
BENCHMARK(BM_FormatOnly)->Unit(benchmark::kMillisecond);

}  // namespace
