// One whole frame at 200 x 60: the visible rows, their order and the painting into the grid,
// and the bytes the terminal layer writes for a full repaint and for an idle tick.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "paint.hpp"
#include "screen.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;

constexpr int k_width = 200;
constexpr int k_height = 60;

// A spread of registered prefixes, and one locally administered, so that the manufacturer
// order has real names to compare.
constexpr std::array<const char*, 9> k_prefixes{"00:09:de", "00:13:a3", "00:1d:67",
                                                "14:32:d1", "2c:36:f8", "5c:03:39",
                                                "88:70:ef", "b8:37:4a", "02:42:ac"};

std::string mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s:%02x:%02x:%02x", k_prefixes[size_t(i) % k_prefixes.size()],
                (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// A network of `count` hosts with a full history each; `clean` gives every host a clean time,
// which then changes on screen every second.
monitor sample(int count, std::int64_t order, moment now, bool clean) {
  monitor m;
  m.net.IP = "10.0.0.1";
  m.net.Link = "Ethernet";
  m.net.Name = "eth0";
  m.weather = "Berlin  12.5 °C  Partly cloudy";
  m.Order = sort_order(order);
  for (int i = 0; i < count; ++i) {
    std::string ip = "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                     "." + std::to_string(i % 256);
    device& d = m.Devices[ip];
    d.IP = ip;
    d.MAC = mac(i);
    d.Name = i % 3 ? "host-" + std::to_string(i) + ".stage.lan" : "";
    d.Link = i % 2 ? "Ethernet" : "Wi-Fi";
    d.Answered = true;
    d.First = now.wall - hours(24);
    for (int j = 0; j < 60; ++j)
      d.samples.push_back((i + j) % 17 ? (i * 7 + j) % 140 : -1);
    d.status = i % 11 ? health::ok : health::loss;
    if (clean) d.since = now.steady - seconds(i);
  }
  m.selected = m.Devices.begin()->first;
  return m;
}

moment start() {
  return {sys_days{2024y / March / 5} + 14h + 3min + 9s, steady_time(hours(1000))};
}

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
