// The manufacturer lookup as the rows and the sort by manufacturer call it: MAC texts as the
// neighbour table gives them, lower case with colons.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/vendor.hpp"
#include "sample.hpp"

namespace quorvel {
namespace {

constexpr size_t k_macs = 4096;

// The sample network's MACs: registered prefixes and one locally administered.
std::vector<std::string> sample_macs() {
  std::vector<std::string> macs;
  for (size_t i = 0; i < k_macs; ++i)
    macs.push_back(bench::mac(int(i)));
  return macs;
}

// Prefixes spread over the whole 24-bit space, nearly all of them unlisted: every lookup
// searches a different part of the table.
std::vector<std::string> spread_macs() {
  std::vector<std::string> macs;
  std::uint32_t x = 2463534242u;
  for (size_t i = 0; i < k_macs; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The locally administered bit cleared, so that each one reaches the table.
    const std::uint32_t prefix = (x >> 8) & 0xFDFFFF;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:12:34:56", prefix >> 16, (prefix >> 8) & 0xff,
                  prefix & 0xff);
    macs.emplace_back(buf);
  }
  return macs;
}

void lookup(benchmark::State& state, const std::vector<std::string>& macs) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vendor(macs[i]));
    i = (i + 1) % macs.size();
  }
}

void vendor_sample(benchmark::State& state) {
  static const std::vector<std::string> macs = sample_macs();
  lookup(state, macs);
}
BENCHMARK(vendor_sample);

void vendor_spread(benchmark::State& state) {
  static const std::vector<std::string> macs = spread_macs();
  lookup(state, macs);
}
BENCHMARK(vendor_spread);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
