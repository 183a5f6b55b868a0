// One whole frame at 200 x 60: the visible rows, their order and the painting into the grid,
// and the bytes the terminal layer writes for a full repaint and for an idle tick.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "paint.hpp"
#include "sample.hpp"
#include "screen.hpp"

namespace quorvel {
namespace {

using namespace bench;

using namespace std::chrono;

constexpr int k_width = 200;
constexpr int k_height = 60;

void frame(benchmark::State& state) {
  moment now = start();
  monitor m = sample(int(state.range(0)), state.range(1), now, true);
  grid g(k_width, k_height);
  for (auto _ : state) {
    draw(m, g, now);
    benchmark::DoNotOptimize(g);
  }
  state.SetLabel(std::string("sort by ") + std::string(k_orders[size_t(state.range(1))]));
}
BENCHMARK(frame)->ArgsProduct({{8, 256, 4096}, {0, 2}})->Unit(benchmark::kMicrosecond);

// Frame plus the terminal bytes: a repaint from nothing, or the step from the previous second.
void terminal_bytes(benchmark::State& state, bool full, bool clean) {
  moment now = start();
  monitor m = sample(int(state.range(0)), 0, now, clean);
  grid before(k_width, k_height), after(k_width, k_height);
  draw(m, before, now);
  draw(m, after, now + seconds(1));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = paint(full ? nullptr : &before, after, colour_mode::true_colour);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK_CAPTURE(terminal_bytes, full_repaint, true, true)->Arg(256);
BENCHMARK_CAPTURE(terminal_bytes, idle_tick_clock_only, false, false)->Arg(256);
BENCHMARK_CAPTURE(terminal_bytes, idle_tick_clean_times, false, true)->Arg(256);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
