#pragma once

// The sample network the benchmarks measure: many hosts with a full window of outcomes each.

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/monitor.hpp"

namespace quorvel::bench {

// A spread of registered prefixes, and one locally administered, so that the manufacturer
// order has real names to compare.
constexpr std::array<const char*, 9> k_prefixes{"00:09:de", "00:13:a3", "00:1d:67",
                                                "14:32:d1", "2c:36:f8", "5c:03:39",
                                                "88:70:ef", "b8:37:4a", "02:42:ac"};

inline std::string mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s:%02x:%02x:%02x", k_prefixes[size_t(i) % k_prefixes.size()],
                (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// A network of `count` hosts with a full history each; `clean` gives every host a clean time,
// which then changes on screen every second.
inline monitor sample(int count, std::int64_t order, moment now, bool clean) {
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
    d.First = now.wall - std::chrono::hours(24);
    for (int j = 0; j < 60; ++j)
      d.samples.push_back((i + j) % 17 ? (i * 7 + j) % 140 : -1);
    d.status = i % 11 ? health::ok : health::loss;
    if (clean) d.since = now.steady - std::chrono::seconds(i);
  }
  m.selected = m.Devices.begin()->first;
  return m;
}

inline moment start() {
  using namespace std::chrono;
  return {sys_days{year(2024) / March / 5} + hours(14) + minutes(3) + seconds(9),
          steady_time(hours(1000))};
}

}  // namespace quorvel::bench
