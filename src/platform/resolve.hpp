#pragma once

#include <string>

namespace quorvel {

/// The name the system's resolver (hosts file, DNS, mDNS) gives the IPv4 address `ip`, without
/// a final dot; empty when it has none or `ip` is not an address. May block for as long as the
/// resolver takes: callers bound the wait.
std::string reverse_name(const std::string& ip);

}  // namespace quorvel
