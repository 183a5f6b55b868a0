#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "core/network.hpp"
#include "core/plan.hpp"
#include "core/show.hpp"
#include "options.hpp"

namespace quorvel {

/// The data folder's name for an adapter and the -devices text as given.
std::string folder_name(const network& net, std::string_view devices);

/// The largest devices.json read: far above any real inventory (about 250 bytes a device).
inline constexpr std::uintmax_t k_inventory_limit = 16 * 1024 * 1024;

/// Reads devices.json of the data folder into the monitor (a missing file is an empty table;
/// anything but a regular file of at most `k_inventory_limit` bytes is an error).
[[nodiscard]] expected<void> load_inventory(monitor& m);

/// The -devices pieces, split at commas and trimmed.
std::vector<std::string> device_pieces(std::string_view devices);

/// Removes stored entries that do not belong: mismatched IP, not a peer, outside the list.
void prune(monitor& m, const std::set<std::string>* list);

/// The largest show file read: 4,096 rows of long labels fit many times over.
inline constexpr std::uintmax_t k_show_limit = 4 * 1024 * 1024;

/// Reads and checks the show file at `path`: its rows, or why it cannot be used.
[[nodiscard]] expected<std::vector<show_row>> load_show(const std::string& path);

/// The start-up event line's words on the show merged in: "show FILE: 3 added, 1 updated,
/// 1 row for another network skipped".
std::string show_summary(std::string_view file, const merged& done);

/// The program after the command line: version, adapter list, or a session.
/// `args` are the arguments after the program name, for a restart after an update.
[[nodiscard]] expected<void> run(const options& o, const std::vector<std::string>& args);

}  // namespace quorvel
