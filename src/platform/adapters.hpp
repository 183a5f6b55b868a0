#pragma once

#include <string>
#include <vector>

#include "core/network.hpp"

namespace quorvel {

/// Every interface of this machine with its addresses, as the system reports them; empty when
/// they cannot be read.
std::vector<interface_info> interfaces();

/// The local IPv4 address the system would use for outside traffic (a UDP socket connected to
/// 1.1.1.1:53, which sends nothing); empty when there is no route.
std::string route_address();

}  // namespace quorvel
