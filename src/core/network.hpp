#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.hpp"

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

/// Six groups of one or two hexadecimal digits joined by ":" or "-" to octets; nothing for any
/// other text.
std::optional<std::array<std::uint8_t, 6>> mac_octets(std::string_view text);
/// Octets as lower-case, colon-separated text (00:1b:63:00:01:05).
std::string format_mac(const std::array<std::uint8_t, 6>& octets);

/// Strict "a.b.c.d/len" text to a prefix with the host bits cleared; nothing for any other text
/// (IPv6 and IPv4-mapped IPv6 forms included).
std::optional<prefix> parse_prefix(std::string_view text);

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
  bool up = false;  ///< operationally up: administratively up and with a carrier
  bool loopback = false;
  std::string mac;  ///< lower-case colon form, empty when none
  /// Address texts with prefix length ("192.168.1.10/24", "fe80::1/64"), in system order.
  std::vector<std::string> addresses;
};

/// The eligible adapter addresses among the given interfaces, in order.
std::vector<network> eligible(const std::vector<interface_info>& interfaces);

/// Picks the adapter by name or address; with an empty `wanted`, the one whose IP is
/// `route_address` (the default-route address), else the first.
expected<network> choose(const std::vector<network>& list, std::string_view wanted,
                         std::string_view route_address);

/// One neighbour-table reading.
struct scan {
  std::map<std::string, std::string> peers;  ///< address text to lower-case colon MAC
  std::string warning;
  bool offline = false;
};

inline constexpr char k_adapter_changed[] =
    "Adapter changed or disconnected. Checks paused. Restart to switch.";

inline constexpr char k_table_unavailable[] = "Neighbour table unavailable";

/// The leftmost dotted quad of one line: four groups of 1 to 3 digits joined by dots, with an
/// ASCII word boundary before and after (the pattern \b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b).
/// Empty when there is none.
std::string_view leftmost_ipv4(std::string_view line);

/// The leftmost hardware address of one line: six groups of 1 or 2 hex digits of either case,
/// the first five followed by ":" or "-", with ASCII word boundaries
/// (the pattern (?i)\b(?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}\b). Empty when there is none.
std::string_view leftmost_mac(std::string_view line);

/// Peers with a usable unicast MAC from neighbour-table text (one neighbour per line).
std::map<std::string, std::string> parse(std::string_view text, const network& net);

/// The complete entries of interface `device` in the text of /proc/net/arp, as "IP MAC" lines.
/// Incomplete and failed entries (no ATF_COM flag) are left out.
std::string proc_arp_lines(std::string_view table, std::string_view device);

/// Probe outcomes besides a round trip in ms: no usable reply in time, and no probe possible,
/// either for want of an ICMP socket or because this process may open none (`k_refused`: no
/// permission for a raw socket nor for a datagram one). `unavailable` is true for both.
inline constexpr std::int64_t k_miss = -1;
inline constexpr std::int64_t k_unavailable = -2;
inline constexpr std::int64_t k_refused = -3;

/// How long a probe waits for its reply.
inline constexpr std::chrono::milliseconds k_echo_limit{900};

inline constexpr bool unavailable(std::int64_t ms) {
  return ms == k_unavailable || ms == k_refused;
}

}  // namespace quorvel
