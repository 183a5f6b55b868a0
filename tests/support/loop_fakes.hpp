#pragma once

// The session loop's fakes: a terminal that keeps what it was asked, and jobs and a launcher
// that count what they were started for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/loop.hpp"
#include "ui/grid.hpp"

namespace quorvel::test {

inline const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)),
                            steady_time(std::chrono::seconds(1000))};

// A terminal that keeps what it was asked to do, in order: "show" or "resync".
struct fake_terminal : terminal {
  std::pair<int, int> size() const override { return {100, 24}; }
  void show(const grid& g) override {
    calls.push_back("show");
    last = g;
  }
  void resync() override { calls.push_back("resync"); }
  void bell() override { ++bells; }
  void title(std::string_view text) override { titles.emplace_back(text); }
  void start(std::function<void(terminal_event)>, std::function<void()>) override {}

  std::vector<std::string> calls;
  int bells = 0;
  std::vector<std::string> titles;
  grid last;
};

struct fake_jobs : jobs, launcher {
  int scans = 0, weathers = 0, checks = 0, stages = 0, probes = 0;
  void scan() override { ++scans; }
  void weather() override { ++weathers; }
  void check() override { ++checks; }
  void stage(const release&) override { ++stages; }
  bool probe(const device&) override { return ++probes, true; }
  bool lookup(const device&) override { return false; }
  void finished(const result&) override {}
  size_t free_probes() const override { return SIZE_MAX; }
};

}  // namespace quorvel::test
