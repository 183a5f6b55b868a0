#pragma once

// A small monitored network for the exporter's tests.

#include <chrono>
#include <initializer_list>

#include "core/monitor.hpp"

namespace quorvel::testing_network {

inline const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)),
                            steady_time(std::chrono::seconds(1000))};

/// A demo-mode monitor (it writes nothing) on 10.1.2.0/24 with a device at each address.
inline monitor network_of(std::initializer_list<const char*> ips) {
  monitor m;
  m.demo = true;
  m.net =
      network{"10.1.2.1", "eth0", "Ethernet", "02:00:00:00:00:01", *parse_prefix("10.1.2.0/24"), 2};
  for (const char* ip : ips)
    m.add(ip, "00:1b:63:00:00:05", k_start);
  m.events.clear();
  return m;
}

}  // namespace quorvel::testing_network
