// One whole frame at 200 x 60 as the session makes it every second: the visible rows and their
// order, the painting into the grid, the difference to the previous frame and its encoding into
// terminal bytes. Also the bytes the terminal layer writes for a full repaint and an idle tick.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "sample.hpp"
#include "ui/paint.hpp"
#include "ui/screen.hpp"

namespace quorvel {
namespace {

using namespace bench;

using namespace std::chrono;

constexpr int k_width = 200;
constexpr int k_height = 60;

void frame(benchmark::State& state) {
  moment now = start();
  monitor m = sample(int(state.range(0)), state.range(1), now, true);
  grid shown(k_width, k_height), next(k_width, k_height);
  draw(m, shown, now);
  size_t bytes = 0;
  for (auto _ : state) {
    // A second later: the clock and the clean times move on, as on every tick.
    now.wall += seconds(1);
    now.steady += seconds(1);
    draw(m, next, now);
    std::string out = paint(&shown, next, colour_mode::true_colour);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
    std::swap(shown, next);
  }
  state.counters["bytes"] = double(bytes);
  state.SetLabel(std::string("sort by ") + std::string(name(sort_order(state.range(1)))));
}
BENCHMARK(frame)->ArgsProduct({{8, 256, 4096, 16000}, {0, 1, 2, 3}})->Unit(benchmark::kMicrosecond);

// The same, when one device's name and MAC change before every frame, so that its keys are
// derived again and the rows sorted anew.
void frame_after_change(benchmark::State& state) {
  moment now = start();
  monitor m = sample(int(state.range(0)), state.range(1), now, true);
  grid shown(k_width, k_height), next(k_width, k_height);
  draw(m, shown, now);
  auto it = m.Devices.begin();
  int round = 0;
  for (auto _ : state) {
    if (++it == m.Devices.end()) it = m.Devices.begin();
    it->second.Name = "renamed-" + std::to_string(++round);
    it->second.MAC = mac(round);
    now.wall += seconds(1);
    now.steady += seconds(1);
    draw(m, next, now);
    std::string out = paint(&shown, next, colour_mode::true_colour);
    benchmark::DoNotOptimize(out);
    std::swap(shown, next);
  }
  state.SetLabel(std::string("sort by ") + std::string(name(sort_order(state.range(1)))));
}
BENCHMARK(frame_after_change)
    ->ArgsProduct({{256, 4096, 16000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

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
