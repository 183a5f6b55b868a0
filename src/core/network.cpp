#include "core/network.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace quorvel {

namespace {

constexpr char k_no_adapter[] = "no matching active private IPv4 adapter (use -list or -demo)";

std::uint32_t mask(int length) {
  return length <= 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The word characters of the patterns' \b: ASCII letters, digits and the underscore only.
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// The shape of an address the neighbour-table patterns look for: `groups` runs of 1 to
// `widest` characters, separated by one of `separators`.
struct address_shape {
  bool (*in_group)(char);
  std::size_t widest;
  int groups;
  std::string_view separators;
};

constexpr address_shape k_ipv4_shape{is_digit, 3, 4, "."};
constexpr address_shape k_mac_shape{is_hex, 2, 6, ":-"};

// The end of a match starting at `at`, or 0. Every group of the patterns is followed by a
// character its class excludes (a separator, or a non-word character), so backtracking can never
// shorten a group into a match: each group is exactly the maximal run of its characters.
std::size_t match_at(std::string_view line, std::size_t at, const address_shape& shape) {
  std::size_t p = at;
  for (int group = 0; group < shape.groups; ++group) {
    std::size_t run = 0;
    while (p + run < line.size() && shape.in_group(line[p + run]) && run <= shape.widest) {
      ++run;
    }
    if (run == 0 || run > shape.widest) {
      return 0;
    }
    p += run;
    bool last = group + 1 == shape.groups;
    if (last) {
      return p < line.size() && is_word(line[p]) ? 0 : p;
    }
    if (p >= line.size() || shape.separators.find(line[p]) == std::string_view::npos) {
      return 0;
    }
    ++p;
  }
  return 0;
}

std::string_view leftmost(std::string_view line, const address_shape& shape) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    bool boundary = at == 0 || !is_word(line[at - 1]);
    if (!boundary || !shape.in_group(line[at])) {
      continue;
    }
    if (std::size_t end = match_at(line, at, shape)) {
      return line.substr(at, end - at);
    }
  }
  return {};
}

// One neighbour-table line into `peers`, when it names a peer with a usable unicast MAC.
void read_line(std::string_view line, const network& net,
               std::map<std::string, std::string>& peers) {
  std::string_view ip = leftmost_ipv4(line);
  if (!net.allowed(ip)) {
    return;
  }
  auto octets = mac_octets(leftmost_mac(line));
  if (!octets || ((*octets)[0] & 1) != 0) {
    return;
  }
  std::string mac = format_mac(*octets);
  if (mac == "00:00:00:00:00:00") {
    return;
  }
  peers.insert_or_assign(std::string(ip), std::move(mac));
}

constexpr unsigned k_complete = 0x2;  // ATF_COM: the entry holds a resolved hardware address

// Columns of /proc/net/arp: IP address, HW type, Flags, HW address, Mask, Device.
enum arp_column { arp_ip, arp_type, arp_flags, arp_mac, arp_mask, arp_device, arp_columns };

// The whitespace that separates the table's columns (that of the C locale's streams).
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first `arp_columns` words of `line` in `words`; false when it has fewer.
bool arp_words(std::string_view line, std::array<std::string_view, arp_columns>& words) {
  for (std::string_view& word : words) {
    size_t start = 0;
    while (start < line.size() && is_blank(line[start]))
      ++start;
    size_t end = start;
    while (end < line.size() && !is_blank(line[end]))
      ++end;
    if (end == start) return false;
    word = line.substr(start, end - start);
    line.remove_prefix(end);
  }
  return true;
}

bool complete(std::string_view flags) {
  try {
    return (std::stoul(std::string(flags), nullptr, 16) & k_complete) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

// Six groups of one or two hex digits joined by ":" or "-" to octets; nothing otherwise.
std::optional<std::array<std::uint8_t, 6>> mac_octets(std::string_view text) {
  std::array<std::uint8_t, 6> octets{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of(":-", start);
    std::string_view group = text.substr(start, end - start);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    bool whole = ec == std::errc{} && ptr == group.data() + group.size();
    if (count == octets.size() || group.empty() || group.size() > 2 || !whole) {
      return std::nullopt;
    }
    octets[count++] = std::uint8_t(value);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  if (count != octets.size()) {
    return std::nullopt;
  }
  return octets;
}

std::string format_mac(const std::array<std::uint8_t, 6>& octets) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2],
                octets[3], octets[4], octets[5]);
  return text;
}

bool prefix::contains(std::uint32_t ip) const {
  return valid() && (ip & mask(length)) == address;
}

std::string prefix::text() const {
  return valid() ? format_ipv4(address) + "/" + std::to_string(length) : std::string();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view digits = text.substr(0, dot);
    if (digits.size() > 3) {
      return std::nullopt;
    }
    auto value = parse_number(digits, 255);
    if (!value) {
      return std::nullopt;
    }
    ip = ip << 8 | *value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return ip;
}

std::string format_ipv4(std::uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                ip & 255);
  return text;
}

std::optional<prefix> parse_prefix(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parse_ipv4(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  auto length = digits.size() <= 2 ? parse_number(digits, 32) : std::nullopt;
  if (!ip || !length) {
    return std::nullopt;
  }
  return prefix{*ip & mask(int(*length)), int(*length)};
}

bool is_private(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168);
}

bool network::allowed(std::string_view address) const {
  // IPv6 text never parses here; no IPv6 address can lie inside an IPv4 prefix anyway.
  auto ip = parse_ipv4(address);
  if (!ip || !is_private(*ip) || !Range.contains(*ip) || address == IP) {
    return false;
  }
  if (Range.length >= 31) {
    return true;
  }
  bool broadcast = *ip == ~std::uint32_t{0} || !Range.contains(*ip + 1);
  return *ip != Range.address && !broadcast;
}

std::string link_class(std::string_view name) {
  std::string lower = ascii_lower(name);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (lower.starts_with("wl") || has("wi-fi") || has("wifi") || has("wireless")) {
    return "Wi-Fi";
  }
  return lower.starts_with("eth") ? "Ethernet" : "Unknown";
}

std::vector<network> eligible(const std::vector<interface_info>& interfaces) {
  std::vector<network> list;
  for (const interface_info& info : interfaces) {
    if (!info.up || info.loopback) {
      continue;
    }
    for (const std::string& text : info.addresses) {
      auto range = parse_prefix(text);
      if (!range) {
        continue;
      }
      std::uint32_t ip = *parse_ipv4(text.substr(0, text.find('/')));
      if (!is_private(ip)) {
        continue;
      }
      list.push_back(
          {format_ipv4(ip), info.name, link_class(info.name), info.mac, *range, info.index});
    }
  }
  return list;
}

expected<network> choose(const std::vector<network>& list, std::string_view wanted,
                         std::string_view route) {
  for (const network& net : list) {
    if (net.Name == wanted || net.IP == wanted || (wanted.empty() && net.IP == route)) {
      return net;
    }
  }
  if (!wanted.empty() || list.empty()) {
    return fail(k_no_adapter);
  }
  return list.front();
}

std::string_view leftmost_ipv4(std::string_view line) {
  return leftmost(line, k_ipv4_shape);
}

std::string_view leftmost_mac(std::string_view line) {
  return leftmost(line, k_mac_shape);
}

std::map<std::string, std::string> parse(std::string_view text, const network& net) {
  std::map<std::string, std::string> peers;
  while (true) {
    std::size_t end = text.find('\n');
    read_line(text.substr(0, end), net, peers);
    if (end == std::string_view::npos) {
      return peers;
    }
    text.remove_prefix(end + 1);
  }
}

// Read in place: at 16,000 neighbours the table is over a megabyte, and a copy of it in a
// stream, with a string per column of every row, cost as much again.
std::string proc_arp_lines(std::string_view table, std::string_view device) {
  std::string out;
  std::array<std::string_view, arp_columns> words;
  bool titles = true;
  while (!table.empty()) {
    size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    if (std::exchange(titles, false)) continue;
    if (arp_words(line, words) && words[arp_device] == device && complete(words[arp_flags])) {
      out.append(words[arp_ip]).append(" ").append(words[arp_mac]).append("\n");
    }
  }
  return out;
}

}  // namespace quorvel
