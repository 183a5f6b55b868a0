#pragma once

// The show's plan on the monitor's devices: labels, groups and their views, expected devices,
// and the show file's rows merged in and written back out.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/monitor.hpp"
#include "core/show.hpp"

namespace quorvel {

/// The name the Host column shows: `Label` when set, else `Name`.
const std::string& host_name(const device& d);

/// True when the group view `view` (empty for all) shows `d`.
bool in_view(const device& d, std::string_view view);

/// The view after `view` in the `g` key's cycle: all, then each group of `devices` in name
/// order (letter case aside), then `k_no_group`, then all again. A view whose group no device
/// has any more is followed by the first group after it in name order.
std::string next_view(const std::map<std::string, device>& devices, std::string_view view);

/// The view line's name of a view: "All" for the empty one.
std::string_view view_name(std::string_view view);

/// What merging a show file did.
struct merged {
  std::size_t added = 0;    ///< devices the show brought
  std::size_t updated = 0;  ///< known devices it labelled, grouped or marked
  std::size_t skipped = 0;  ///< rows for addresses that are not peers on the network
};

/// Merges the show's rows into `m`'s devices: a row for a peer on `m.net` (and in `list` when
/// there is one) adds that device, as a -devices address is added, or sets the known device's
/// label, group, VIP and expected marks, and its MAC where none is known yet. Other rows are
/// skipped and counted.
merged merge_show(monitor& m, const std::vector<show_row>& rows, const std::set<std::string>* list,
                  moment now);

/// The devices the network's show does not list (no plan, and not the MAC of a planned device);
/// none while no device is expected.
std::size_t unknown_count(const monitor& m);

/// The `a` key: flips `Expected`, and with it the word of a device that never answered
/// ("Silent" or "Missing").
void toggle_expected(device& d);

/// The devices of `m` as show file rows, in the table's address-text order.
std::vector<show_row> show_rows(const monitor& m);

/// True when at least one device is expected: the network then has a show, and a device it
/// does not list is news.
bool has_show(const monitor& m);

/// Whether `mac` is the MAC of a device the show lists (expects, labels or groups).
bool in_show(const monitor& m, std::string_view mac);

}  // namespace quorvel
