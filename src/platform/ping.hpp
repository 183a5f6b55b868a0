#pragma once

#include <cstdint>
#include <string>

#include "network.hpp"

namespace quorvel {

/// One ICMP echo from the local address `source` to `destination` (IPv4 texts): the round trip
/// in ms, k_miss without a usable reply within 900 ms (or when an error about the request
/// arrives, or the addresses are unusable), k_unavailable when no probe is possible at all, and
/// k_refused when that is because this process may open no ICMP socket.
/// Safe to call from any thread.
std::int64_t ping(const std::string& source, const std::string& destination);

}  // namespace quorvel
