// The Prometheus page and the status document: taking a snapshot on the loop's thread,
// rendering the page and the document on the server's, and one loop tick (tick work and frame)
// with the exporter off and on, the latter also while a client reads the page or the document
// without pause on loopback.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "metrics/exporter.hpp"
#include "metrics/page.hpp"
#include "metrics/status_page.hpp"
#include "sample.hpp"
#include "session/session.hpp"
#include "ui/screen.hpp"

namespace quorvel {
namespace {

using namespace bench;
using namespace std::chrono_literals;

// A snapshot from nothing, and one after the last where nothing changed (a tick of a real run:
// outcomes arrive between ticks, one device at a time).
void snapshot_taking(benchmark::State& state, bool afresh) {
  monitor m = sample(int(state.range(0)), 0, start(), true);
  snapshot last = take_snapshot(m);
  for (auto _ : state) {
    snapshot s = take_snapshot(m, afresh ? nullptr : &last);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(snapshot_taking, afresh, true)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshot_taking, unchanged, false)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

void page_rendering(benchmark::State& state) {
  moment now = start();
  snapshot s = take_snapshot(sample(int(state.range(0)), 0, now, true));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = render(s, now.steady);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(page_rendering)->Arg(8)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The status page's document from the same snapshot: meant to cost about what the page does.
void status_rendering(benchmark::State& state) {
  moment now = start();
  snapshot s = take_snapshot(sample(int(state.range(0)), 0, now, true));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = status_json(s, now);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(status_rendering)->Arg(8)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Jobs and workers that do nothing: every due device is offered and refused, the most work a
// scheduling pass does.
struct idle_work : jobs, launcher {
  void scan() override {}
  void weather() override {}
  void check() override {}
  void stage(const release&) override {}
  bool probe(const device&) override { return false; }
  bool lookup(const device&) override { return false; }
  void finished(const result&) override {}
  size_t free_probes() const override { return 0; }
};

enum class exporting { off, on, scraped, status_read };

// One loop tick as the session runs it: the tick work, the watcher, the frame.
void loop_tick(benchmark::State& state, exporting how) {
  moment now = start();
  monitor m = sample(int(state.range(0)), 0, now, true);
  session_state st;
  settings s{false, true, false, false, ""};
  idle_work work;
  grid g(200, 60);
  std::unique_ptr<exporter> out;
  std::unique_ptr<snapshot_feed> feed;
  std::atomic<bool> done = false;
  std::atomic<long> scrapes = 0;
  std::thread scraper;
  if (how != exporting::off) {
    auto started = exporter::start({"127.0.0.1", 0});
    if (!started) {
      state.SkipWithError(started.error().text.c_str());
      return;
    }
    out = std::move(*started);
    feed = std::make_unique<snapshot_feed>(*out);
    feed->publish(m);
  }
  if (how == exporting::scraped || how == exporting::status_read) {
    const char* path = how == exporting::scraped ? "/metrics" : "/api/v1/status";
    scraper = std::thread([&, path, port = out->port()] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      while (!done)
        if (auto r = c.Get(path); r && r->status == 200) ++scrapes;
    });
  }
  for (auto _ : state) {
    now = now + 1s;
    tick_work(m, st, s, work, work, now);
    if (feed) feed->changed(m);
    draw(m, g, now);
    benchmark::DoNotOptimize(g);
  }
  done = true;
  if (scraper.joinable()) scraper.join();
  state.counters["scrapes"] = double(scrapes);
}
BENCHMARK_CAPTURE(loop_tick, exporter_off, exporting::off)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loop_tick, exporter_on, exporting::on)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loop_tick, exporter_on_scraped, exporting::scraped)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
// A status page read without pause: far more than the page's once a second.
BENCHMARK_CAPTURE(loop_tick, exporter_on_status_read, exporting::status_read)
    ->Arg(8)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
