#pragma once

#include <cstdint>
#include <functional>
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

/// Echoes from the local address `source` to many destinations at once, on one ICMP socket:
/// `send` puts a request out from the calling thread without waiting, and one thread of the
/// service's own waits for every reply, error and limit and reports each probe's outcome (as
/// `ping` gives it) once, with the tag and destination it was sent with. The socket is opened on
/// the first probe and kept (each request with the next sequence number); one that could not be
/// opened is tried again on the next probe, and one whose requests can no longer be sent is
/// replaced. `send` is for one thread at a time; reports come from the service's thread.
/// Destroying the service drops the outcomes not yet reported; nothing waits for them.
class echo_service {
 public:
  using report = std::function<void(std::uint64_t tag, std::string destination, std::int64_t ms)>;

  virtual ~echo_service() = default;
  /// False, with nothing sent, only when the thread that reports cannot be started.
  virtual bool send(std::uint64_t tag, const std::string& destination) = 0;
};

/// The platform's echo service, or none where every probe needs a thread of its own (use a
/// `pinger` per thread there).
std::unique_ptr<echo_service> open_echo_service(std::string source, echo_service::report done);

}  // namespace quorvel
