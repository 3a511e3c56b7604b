// Process start to the sign-in screen painted, on the real program (offscreen, so it runs on a
// build machine): a second start on an existing encrypted database (goal under 1 s) and a first
// start on a fresh data directory with the demo shop seeded (goal under 3 s). Each iteration is
// one whole process, timed from spawn to its exit right after the first paint; the program's
// own figure (startup_ms, from its main) is reported as a counter.
#include "tavrin/utils/spawn.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = TAVRIN_PROGRAM_PATH;

fs::path fresh_dir() {
    fs::path dir = fs::temp_directory_path() / ("tavrin-bench-" + std::to_string(std::rand()) + "-" +
                                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    return dir;
}

double start_once(const fs::path& data, benchmark::State& state) {
    tavrin::utils::SpawnOptions options;
    options.argv = {PROGRAM};
    options.timeout = std::chrono::seconds(60);
    options.env = {{"TAVRIN_DATA_DIR", data.string()},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"TAVRIN_STARTUP_PROBE", "1"},
                   {"TAVRIN_ADMIN_PIN", "4821"},
                   {"TAVRIN_MANAGER_PIN", "5932"},
                   {"TAVRIN_CASHIER_PIN", "7043"}};
    const auto result = tavrin::utils::run_process(options);
    if (!result.ok() || result.out.find("startup_ms=") == std::string::npos) {
        state.SkipWithError(("the program did not reach the sign-in screen: " + result.err.substr(0, 300)).c_str());
        return 0;
    }
    return std::stod(result.out.substr(result.out.find("startup_ms=") + 11));
}

void BM_SecondStartEncrypted(benchmark::State& state) {
    const fs::path data = fresh_dir();
    start_once(data, state);  // the first start seeds
    double own = 0;
    for (auto _ : state) own += start_once(data, state);
    state.counters["startup_ms"] = benchmark::Counter(own, benchmark::Counter::kAvgIterations);
    fs::remove_all(data);
}

void BM_FirstStartSeeding(benchmark::State& state) {
    double own = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path data = fresh_dir();
        state.ResumeTiming();
        own += start_once(data, state);
        state.PauseTiming();
        fs::remove_all(data);
        state.ResumeTiming();
    }
    state.counters["startup_ms"] = benchmark::Counter(own, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_SecondStartEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FirstStartSeeding)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
