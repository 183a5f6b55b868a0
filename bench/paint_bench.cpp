// Bytes and time the painter spends on a 200x60 screen: a full repaint, and an idle tick on
// which only the 24-character clock in the title bar moves on by one second.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/paint.hpp"

namespace {

using namespace quorvel;

constexpr int k_width = 200;
constexpr int k_height = 60;

void write(grid& g, int x, int y, const std::u32string& text, colour fg, colour bg, bool bold) {
  for (char32_t c : text) {
    if (g.contains(x, y)) {
      g.at(x, y) = {c, fg, bg, bold};
    }
    ++x;
  }
}

// A frame shaped like the main screen: bands, a table whose rows change colour, varied text.
grid frame(const std::u32string& clock) {
  grid g(k_width, k_height);
  g.fill({U' ', palette::bright, palette::background, false});
  for (int x = 0; x < k_width; ++x) {
    g.at(x, 0).bg = palette::panel;
    g.at(x, 4).bg = palette::panel;
  }
  write(g, 1, 0, U"Quorvel", palette::accent, palette::panel, true);
  write(g, k_width - 25, 0, clock, palette::bright, palette::panel, false);
  write(g, 1, 1, U"Ethernet 192.168.10.7/24   Partly cloudy 14°C", palette::info,
        palette::background, false);
  const colour row_colours[] = {palette::bright, palette::muted, palette::warn, palette::bad};
  for (int y = 5; y < k_height - 2; ++y) {
    std::u32string row = U"192.168.10." + std::u32string(1, char32_t('0' + y % 10)) +
                         U"   camera-" + std::u32string(1, char32_t('a' + y % 26)) +
                         U"   OK   12 ms   0%   Ethernet   Axis Communications AB   "
                         U"00:40:8C:12:34:56   3h12m5s   2024-03-05 14:03";
    write(g, 2, y, row, row_colours[y % 4], y == 9 ? palette::panel : palette::background, false);
  }
  return g;
}

colour_mode mode_of(const benchmark::State& state) {
  return state.range(0) == 0 ? colour_mode::true_colour : colour_mode::xterm_256;
}

void full_repaint(benchmark::State& state) {
  grid g = frame(U"Tue 05 Mar 2024 14:03:09");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = paint(nullptr, g, mode_of(state));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}

void idle_tick(benchmark::State& state) {
  grid before = frame(U"Tue 05 Mar 2024 14:03:09");
  grid after = frame(U"Tue 05 Mar 2024 14:03:10");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = paint(&before, after, mode_of(state));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}

}  // namespace

// Argument 0: 24-bit colours; 1: the xterm-256 fallback.
BENCHMARK(full_repaint)->Arg(0)->Arg(1);
BENCHMARK(idle_tick)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
