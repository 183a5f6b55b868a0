#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"

namespace quorvel {

/// An IPv4 prefix: a masked network address (host byte order) and a length 0..32.
/// The default value is the empty (unset) prefix, which contains nothing.
struct prefix {
  std::uint32_t address = 0;
  int length = -1;

  bool valid() const { return length >= 0; }
  bool contains(std::uint32_t ip) const;
  /// "192.168.1.0/24"; empty for the unset prefix.
  std::string text() const;
  bool operator==(const prefix&) const = default;
};

/// Strict dotted-quad IPv4 text (no leading zeros) to a host-order address.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t ip);

/// One adapter address with its network. A plain value, copied freely.
struct network {
  std::string IP;
  std::string Name;
  std::string Link;
  std::string MAC;
  prefix Range;
  std::int64_t Index = 0;

  /// True when `address` is a peer on this network: private, inside Range, not the adapter
  /// itself, not the network or broadcast address (except on /31 and /32).
  bool allowed(std::string_view address) const;
  bool operator==(const network&) const = default;
};

/// "Wi-Fi", "Ethernet" or "Unknown" from an adapter name.
std::string link_class(std::string_view name);

/// True for RFC 1918 addresses.
bool is_private(std::uint32_t ip);

/// What the system reports of one interface, as the pure part of `networks` sees it.
struct interface_info {
  std::string name;
  std::int64_t index = 0;
  bool up = false;
  bool loopback = false;
  std::string mac;  ///< lower-case colon form, empty when none
  /// Address texts with prefix length ("192.168.1.10/24", "fe80::1/64"), in system order.
  std::vector<std::string> addresses;
};

/// The eligible adapter addresses among the given interfaces, in order.
std::vector<network> eligible(const std::vector<interface_info>& interfaces);

/// The eligible adapter addresses of this machine.
std::vector<network> networks();

/// Picks the adapter by name or address; with an empty `wanted`, the one whose IP is
/// `route_address` (the default-route address), else the first.
expected<network> choose(const std::vector<network>& list, std::string_view wanted,
                         std::string_view route_address);

/// As above, asking the system for the default-route address when `wanted` is empty.
expected<network> choose(const std::vector<network>& list, std::string_view wanted);

/// One neighbour-table reading.
struct scan {
  std::map<std::string, std::string> peers;  ///< address text to lower-case colon MAC
  std::string warning;
  bool offline = false;
};

inline constexpr char k_adapter_changed[] =
    "Adapter changed or disconnected. Checks paused. Restart to switch.";

/// Peers with a usable unicast MAC from neighbour-table text (one neighbour per line).
std::map<std::string, std::string> parse(std::string_view text, const network& net);

/// Reads the neighbour table of the adapter: peers, and "Neighbour table unavailable" as the
/// warning when nothing could be read.
scan neighbors(const network& net);

/// Runs a program found on PATH with no standard input, returns its standard output.
/// Killed after `limit`; what it wrote so far is kept. Failures give empty text.
std::string command(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(3));

/// Reverse lookup through the system resolver; empty on failure or after `limit`.
std::string resolve(const std::string& ip,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

/// One ICMP echo from `source` to `destination`: the round trip in ms, -1 without a usable
/// reply within 900 ms, -2 when no probe is possible at all.
std::int64_t ping(const std::string& source, const std::string& destination);

}  // namespace quorvel
