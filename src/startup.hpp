#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "core/network.hpp"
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

/// The program after the command line: version, adapter list, or a session.
/// `args` are the arguments after the program name, for a restart after an update.
[[nodiscard]] expected<void> run(const options& o, const std::vector<std::string>& args);

}  // namespace quorvel
