// Neighbour-table text: parse must never fail, must keep only peers with usable unicast
// addresses, and its address scanners must agree with the patterns run as regular expressions.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "core/network.hpp"

namespace {

const quorvel::network& sample_network() {
  static const quorvel::network net = [] {
    quorvel::network n;
    n.IP = "10.0.0.1";
    n.Name = "eth0";
    n.Range = *quorvel::parse_prefix("10.0.0.0/8");
    return n;
  }();
  return net;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool usable_mac(std::string_view mac) {
  if (mac.size() != 17 || mac == "00:00:00:00:00:00") {
    return false;
  }
  for (std::size_t i = 0; i < mac.size(); ++i) {
    char c = mac[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i % 3 == 2 ? c != ':' : !hex) {
      return false;
    }
  }
  return (std::stoi(std::string(mac.substr(0, 2)), nullptr, 16) & 1) == 0;
}

// The regex engine recurses per character, so only short lines are compared with it.
void compare_with_patterns(std::string_view text) {
  static const std::regex ip_pattern(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)");
  static const std::regex mac_pattern(R"(\b(?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}\b)",
                                      std::regex::ECMAScript | std::regex::icase);
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.size() > 256) {
      continue;
    }
    std::cmatch m;
    auto begin = line.data(), end = line.data() + line.size();
    check(quorvel::leftmost_ipv4(line) == (std::regex_search(begin, end, m, ip_pattern)
                                               ? std::string_view(m[0].first, m[0].length())
                                               : std::string_view()));
    check(quorvel::leftmost_mac(line) == (std::regex_search(begin, end, m, mac_pattern)
                                              ? std::string_view(m[0].first, m[0].length())
                                              : std::string_view()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvel::network& net = sample_network();
  for (const auto& [ip, mac] : quorvel::parse(text, net)) {
    check(net.allowed(ip));
    check(usable_mac(mac));
  }
  compare_with_patterns(text);
  return 0;
}
