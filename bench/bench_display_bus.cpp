// Publishing the customer display snapshot, which the till does after every cart change: one
// rewrite of the file through its temporary twin and a read of the device cache (a window-only
// display here, so no serial port is opened). Reading it back is what the display process does
// every 0.35 s.
#include "tavrin/config.hpp"
#include "tavrin/services/customer_display_bus.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace bus = tavrin::services::customer_display_bus;

bus::DisplayState cart(int lines) {
    bus::DisplayState s;
    s.shop_name = "Loja Central";
    for (int i = 0; i < lines; ++i) {
        s.lines.push_back({i + 1, "P\xC3\xA3o de forma n.\xC2\xBA " + std::to_string(i), 1 + i % 3, 4990, 4990 * (1 + i % 3),
                           std::nullopt, std::to_string(1 + i % 3)});
        s.total_minor += s.lines.back().line_total_minor;
    }
    s.subtotal_minor = s.total_minor;
    return s;
}

struct DataDir {
    DataDir() {
        path = std::filesystem::temp_directory_path() / ("tavrin-bench-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("TAVRIN_DATA_DIR", path.c_str(), 1);
        tavrin::config::refresh_data_paths();
        bus::write_display_device_cache(true, "window", "COM1", 9600);
    }
    ~DataDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

void BM_publish_display_state(benchmark::State& state) {
    DataDir dir;
    const auto s = cart(static_cast<int>(state.range(0)));
    for (auto _ : state) bus::publish_display_state(s);
}
BENCHMARK(BM_publish_display_state)->Arg(1)->Arg(50)->Arg(200);

void BM_read_display_state(benchmark::State& state) {
    DataDir dir;
    bus::publish_display_state(cart(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(bus::read_display_state());
}
BENCHMARK(BM_read_display_state)->Arg(1)->Arg(50)->Arg(200);

}  // namespace
