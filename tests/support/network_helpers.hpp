#pragma once

// Small helpers of the network tests on both platforms.

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "core/network.hpp"

namespace quorvel::test {

using peer_map = std::map<std::string, std::string>;

/// A network record as the adapter list would give it; `range` empty for none.
inline network net(std::string ip, std::string range, std::string name = "eth0") {
  network n;
  n.IP = std::move(ip);
  n.Name = std::move(name);
  n.Link = link_class(n.Name);
  if (!range.empty()) {
    n.Range = *parse_prefix(range);
  }
  return n;
}

/// Whole milliseconds since `start`.
inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace quorvel::test
