// The model at scale: the heap a network of hosts takes, part by part, and what a key costs (its
// rule and the frame after it).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "metrics/page.hpp"
#include "sample.hpp"
#include "session/rules.hpp"
#include "ui/screen.hpp"

namespace {

// Heap bytes in use, as the allocator hands them out (with its rounding, without its headers).
std::atomic<long long> g_live{0};

void* take(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return take(n);
}
void* operator new[](std::size_t n) {
  return take(n);
}
void operator delete(void* p) noexcept {
  give(p);
}
void operator delete[](void* p) noexcept {
  give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  give(p);
}

namespace quorvel {
namespace {

using namespace bench;
using namespace std::chrono_literals;

// Jobs that do nothing, and workers with eight probe slots whose probes the bench answers.
struct eight_slots : jobs, launcher {
  std::vector<result> started;
  void scan() override {}
  void weather() override {}
  void check() override {}
  void stage(const release&) override {}
  bool probe(const device& d) override {
    if (started.size() >= 8) return false;
    started.push_back({d.IP, d.serial, 3, {}, false});
    return true;
  }
  bool lookup(const device&) override { return false; }
  void finished(const result&) override {}
  size_t free_probes() const override { return 8 - started.size(); }
};

// A network of `count` hosts as a run makes it: each added by the scan, given a name and a full
// window of outcomes through the intake.
monitor grown(int count, moment now) {
  monitor m;
  m.net.IP = "10.0.0.1";
  for (int i = 0; i < count; ++i) {
    std::string ip = "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                     "." + std::to_string(i % 256);
    m.add(ip, mac(i), now);
    device& d = m.Devices[ip];
    if (i % 3) d.Name = "host-" + std::to_string(i) + ".stage.lan";
    for (int j = 0; j < 60; ++j)
      d.record((i + j) % 17 ? (i * 7 + j) % 140 : -1, now.steady);
  }
  // The loop hands the logged events out after every message: none of them stays.
  m.events.clear();
  std::vector<happening>().swap(m.happened);
  std::vector<std::string>().swap(m.unwritten);
  return m;
}

// The heap per host, part by part: the records in their map; the due list of a scheduling
// pass; the rows' keys and memo of a frame in each order, and of the address order alone (the
// one a table starts in); two snapshots of the exporter (the one published and the one taken
// after it). Each part's bytes are what it added.
void memory_per_host(benchmark::State& state) {
  const int count = int(state.range(0));
  moment now = start();
  double records = 0, due = 0, rows = 0, by_ip = 0, exported = 0;
  for (auto _ : state) {
    long long at = g_live;
    monitor m = grown(count, now);
    records = double(g_live - at) / count;
    at = g_live;
    eight_slots work;
    m.schedule(work, now);
    due = double(g_live - at) / count;
    at = g_live;
    for (int o = 0; o < 4; ++o) {
      m.Order = sort_order(o);
      benchmark::DoNotOptimize(m.rows());
      if (m.Order == sort_order::ip) by_ip = double(g_live - at) / count;
    }
    rows = double(g_live - at) / count;
    at = g_live;
    {
      snapshot first = take_snapshot(m);
      for (auto& [ip, d] : m.Devices)
        if (d.serial % 3 == 0) d.record(5, now.steady);
      snapshot second = take_snapshot(m, &first);
      exported = double(g_live - at) / count;
    }
  }
  state.counters["record"] = records;
  state.counters["due_list"] = due;
  state.counters["rows"] = rows;
  state.counters["rows_by_ip"] = by_ip;
  state.counters["beyond_samples_by_ip"] = records + due + by_ip - double(k_window * 8);
  state.counters["beyond_samples"] = records + due + rows - double(k_window * 8);
  state.counters["snapshots"] = exported;
  state.counters["sizeof_device"] = double(sizeof(device));
}
BENCHMARK(memory_per_host)->Arg(4096)->Arg(16000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One pass of tick work with every device due and every probe refused, the most a pass walks:
// the scheduling pass lists every record.
void tick_work_alone(benchmark::State& state) {
  moment now = start();
  monitor m = sample(int(state.range(0)), 0, now, true);
  session_state st;
  settings s{false, true, false, false, ""};
  eight_slots work;
  for (auto _ : state) {
    now = now + 1s;
    work.started.assign(8, result{});
    tick_work(m, st, s, work, work, now);
  }
}
BENCHMARK(tick_work_alone)->Arg(4096)->Arg(16000)->Unit(benchmark::kMicrosecond);

// One key and the frame after it, at 200 x 60, with every device answering.
void key_and_frame(benchmark::State& state, key k) {
  moment now = start();
  monitor m = sample(int(state.range(0)), 0, now, true);
  session_state st;
  eight_slots j;
  grid g(200, 60);
  draw(m, g, now);
  for (auto _ : state) {
    now = now + 1ms;
    on_key(m, st, j, k, now);
    draw(m, g, now);
    benchmark::DoNotOptimize(g);
  }
}
// The host counts of the key benchmarks.
void key_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(16000)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(key_and_frame, down, key{key::kind::down})->Apply(key_sizes);
BENCHMARK_CAPTURE(key_and_frame, sort, key{key::kind::character, U's'})->Apply(key_sizes);
BENCHMARK_CAPTURE(key_and_frame, filter, key{key::kind::character, U't'})->Apply(key_sizes);
BENCHMARK_CAPTURE(key_and_frame, vip, key{key::kind::character, U'v'})->Apply(key_sizes);
BENCHMARK_CAPTURE(key_and_frame, favourite, key{key::kind::character, U'f'})->Apply(key_sizes);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
