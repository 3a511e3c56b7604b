// Reading a language pack file: the time per text should stay flat as the pack grows (a pack
// of 160,000 texts costs about twice one of 80,000).
#include "tavrin/i18n/i18n.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string pack_of(std::int64_t texts) {
    std::string out = "{";
    for (std::int64_t i = 0; i < texts; ++i) {
        if (i > 0) out += ", ";
        out += "\"key_" + std::to_string(i) + "\": \"Texto número " + std::to_string(i) + " da loja\"";
    }
    out += "}";
    return out;
}

void BM_PackFileTexts(benchmark::State& state) {
    const std::string content = pack_of(state.range(0));
    for (auto _ : state) {
        auto texts = tavrin::i18n::pack_file_texts(content);
        benchmark::DoNotOptimize(texts.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackFileTexts)->Arg(20'000)->Arg(80'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

}  // namespace
