#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base.hpp"

namespace quorvel {

/// One planned device of a show file: what the crew knows of it before the doors open.
struct show_row {
  std::string ip;   ///< dotted quad
  std::string mac;  ///< lower-case, colon-separated, or empty when not planned
  std::string label;
  std::string group;
  bool vip = false;
  bool expected = false;
  int line = 0;  ///< the line of the file the row starts on; 0 for rows not read from a file

  bool operator==(const show_row& o) const {
    return ip == o.ip && mac == o.mac && label == o.label && group == o.group && vip == o.vip &&
           expected == o.expected;
  }
};

/// The columns a show file is written with, in this order; a reader takes them in any order.
inline constexpr std::array<std::string_view, 6> k_show_columns{"ip",    "mac", "label",
                                                                "group", "vip", "expected"};
/// The view of the devices without a group, after every group in the `g` key's cycle; no group
/// may take its name.
inline constexpr std::string_view k_no_group = "No group";
/// The most rows a show file may hold.
inline constexpr std::size_t k_show_rows = 4096;

/// Reads the text of the show file `file` (CSV as RFC 4180 has it: quoted fields with doubled
/// quotes, CRLF or LF line ends, an optional UTF-8 byte order mark). The first line names the
/// columns, in any order and any letter case; columns it does not know are ignored and columns
/// it lacks read as empty. Blank lines are skipped. Refuses, with "show file FILE, line L,
/// column C: what", a quoting error, text that is not UTF-8, a missing or repeated column name,
/// a bad address, an address listed twice, a MAC that is not six octets, a label or group
/// holding control characters, a group named `k_no_group` (in any letter case), a yes/no column
/// holding anything else, and more than
/// `k_show_rows` rows.
[[nodiscard]] expected<std::vector<show_row>> read_show(std::string_view text,
                                                        std::string_view file);

/// The show file of `rows`: the header of `k_show_columns`, then one line per row, CRLF line
/// ends, fields quoted where they must be. `read_show` reads it back to the same rows.
std::string write_show(const std::vector<show_row>& rows);

/// Watches which MAC answers at each address, to tell two machines that take turns with one
/// address from a machine that was swapped.
class conflict_watch {
 public:
  /// The span within which a MAC that returns to its address makes a conflict, and within which
  /// one address is reported once.
  static constexpr std::chrono::minutes k_span{10};

  /// Takes the MAC `mac` seen at `ip` at `now`. Returns the two MACs, the one that came back
  /// first, when this sighting brings back the MAC that another one replaced at most `k_span`
  /// ago (A, B, A) and the address was not reported in the `k_span` before. Only an IPv4
  /// address with a MAC in the neighbour table's form ("00:1b:63:00:00:0a") is a sighting.
  std::optional<std::pair<std::string, std::string>> seen(std::string_view ip, std::string_view mac,
                                                          steady_time now);

 private:
  /// A MAC's six bytes in the low 48 bits; 0 for none.
  using mac_number = std::uint64_t;
  /// The last change of MAC at one address.
  struct change {
    mac_number replaced = 0;  ///< the MAC `current` took over from
    steady_time changed{};
    std::optional<steady_time> reported;
  };
  /// One address, kept as numbers: at 16,000 hosts the tracks are a few bytes a host. Most
  /// addresses never change their MAC, so the change has a block of its own.
  struct track {
    mac_number current = 0;
    std::unique_ptr<change> last;
  };
  std::unordered_map<std::uint32_t, track> tracks_;
};

}  // namespace quorvel
