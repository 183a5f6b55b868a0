#pragma once

// The view order: which devices the table shows, and in which order.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.hpp"

namespace quorvel {

/// Sort orders, in the order the `s` key steps through them; `Order` stores the position.
enum class sort_order : std::uint8_t { ip, name, manufacturer, vip };
/// Sort order names, indexed by position.
inline constexpr std::array<std::string_view, 4> k_orders{"IP", "Name", "Manufacturer", "VIP"};
/// The name shown in the view line.
std::string_view name(sort_order o);
/// The next one in the `s` key's cycle; after the last comes the first.
sort_order next(sort_order o);

/// The last order `rows` made in one sort order, and what it was made from: per visible device
/// in table order, the record, its keys' generation and its rank in the VIP order.
struct row_memo {
  struct seen {
    const device* d;
    std::uint64_t generation;
    std::uint64_t major;
    bool operator==(const seen&) const = default;
  };
  std::vector<seen> from;
  std::vector<device*> sorted;
};

/// The order of the table's rows. Keeps the sort keys on each record and the last order it
/// made in each sort order, so that a frame derives only the keys whose field changed and sorts
/// again only when the visible devices or their keys did.
class row_order {
 public:
  /// The visible rows of `devices`: those of link `filter` (every link for `all`), with `stars`
  /// only the favourite and VIP ones, in the group `view` (see `in_view`), sorted by `order`.
  std::vector<device*> rows(std::map<std::string, device>& devices, sort_order order,
                            link_filter filter, bool stars, std::string_view view);

 private:
  /// The row's keys for sorting by `o`: the address always, and the lower-cased name or the
  /// manufacturer when `o` needs it, derived again only where their field changed.
  const row_keys& keys(device& d, sort_order o);

  /// The last order made in each sort order, reused while the visible devices and their keys
  /// stay the same, so that the `s` key's cycle comes back to orders already made.
  std::array<row_memo, k_orders.size()> memos_;
  /// Derivations made so far: the generation of the newest keys.
  std::uint64_t generations_ = 0;
};

}  // namespace quorvel
