#pragma once

// What the system reports of the local network, read through the platform seams and decided
// by the pure rules of network.hpp.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.hpp"
#include "core/network.hpp"
#include "platform/resolve.hpp"

namespace quorvel {

/// The eligible adapter addresses of this machine.
std::vector<network> networks();

/// As `choose` with a route address, asking the system for the default-route address when
/// `wanted` is empty.
expected<network> choose(const std::vector<network>& list, std::string_view wanted);

/// Reads the neighbour table of the adapter (the entries of the interface `Name`): peers, and
/// k_table_unavailable as the warning when the table cannot be read at all. A table without
/// entries for the adapter is no failure: it gives no peers and no warning.
scan neighbors(const network& net);

/// Reverse lookup of `ip` through `names` (by default the system resolver). Returns when that
/// call returns: its name, or empty on failure or when the call took longer than `limit`.
std::string resolve(const std::string& ip,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(1500),
                    const std::function<std::string(const std::string&)>& names = reverse_name);

}  // namespace quorvel
