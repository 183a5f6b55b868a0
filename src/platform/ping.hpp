#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/network.hpp"

namespace quorvel {

/// One ICMP echo from the local address `source` to `destination` (IPv4 texts): the round trip
/// in ms, k_miss without a usable reply within 900 ms (or when an error about the request
/// arrives, or the addresses are unusable), k_unavailable when no probe is possible at all, and
/// k_refused when that is because this process may open no ICMP socket.
/// Safe to call from any thread.
std::int64_t ping(const std::string& source, const std::string& destination);

/// One probe worker's echoes from the local address `source`, with the outcomes of `ping`.
/// Where the system allows it, the ICMP socket is opened on the first probe and kept for the
/// next ones (each request with the next sequence number); a probe that finds no socket or
/// whose request cannot be sent opens a new one next time. For one thread at a time.
class pinger {
 public:
  explicit pinger(std::string source);
  ~pinger();
  pinger(const pinger&) = delete;
  pinger& operator=(const pinger&) = delete;

  std::int64_t ping(const std::string& destination);

 private:
  struct state;
  std::string source_;
  std::unique_ptr<state> state_;
};

}  // namespace quorvel
