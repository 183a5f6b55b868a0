#pragma once

// TCP for a small server: a listening socket that waits on itself and on many connections at
// once from one thread, and connections that take what has arrived without waiting and send
// within a deadline. tcp_posix.cpp and tcp_windows.cpp define what this header declares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"

namespace quorvel::tcp {

/// One accepted connection; closed when destroyed.
class connection {
 public:
  virtual ~connection() = default;

  /// Takes what has arrived, at most `into.size()` bytes, without waiting: nothing when no
  /// byte has, 0 when the client closed or on an error.
  virtual std::optional<std::size_t> receive(std::span<char> into) = 0;

  /// Sends all of `bytes` before `deadline`; false when that fails. A deadline that has passed
  /// sends only what fits at once.
  virtual bool send(std::string_view bytes, steady_time deadline) = 0;

  /// Ends the sending side: the client sees the end of the stream after what was sent.
  virtual void end_sending() = 0;

  /// The client's IPv4 address, dotted.
  virtual const std::string& address() const = 0;
};

/// A listening socket.
class listener {
 public:
  virtual ~listener() = default;

  /// Takes a client that waits, without waiting; null when none does, or when none can be
  /// taken for now (no descriptors left): then `wait` leaves clients to the backlog a moment.
  virtual std::unique_ptr<connection> accept() = 0;

  /// What a `wait` found.
  struct readiness {
    std::vector<std::size_t> connections;  ///< positions in `watched` of those ready
    bool clients = false;                  ///< a client waits to be accepted
  };

  /// Waits until one of `watched` (connections this listener accepted) has something to
  /// receive (bytes, its end or an error), a client waits to be accepted (when `clients`),
  /// `wake` or `interrupt` is called, or `deadline`. One thread waits at a time.
  virtual readiness wait(std::span<connection* const> watched, bool clients,
                         steady_time deadline) = 0;

  /// Ends the `wait` in progress, or else the next one, at once. Any thread may call it.
  virtual void wake() = 0;

  /// Stops listening at once: clients that connect from now on are refused, `accept` returns
  /// null and `wait` is woken. Any thread may call it.
  virtual void interrupt() = 0;

  /// The bound port.
  virtual std::uint16_t port() const = 0;
};

/// Listens on the numeric IPv4 `address` (never looked up) and `port`, 0 for any free port.
/// Plain address reuse: a port another socket listens on stays taken. Fails with "listen
/// ADDR:PORT: " and the system's reason.
[[nodiscard]] expected<std::unique_ptr<listener>> listen(const std::string& address,
                                                         std::uint16_t port);

}  // namespace quorvel::tcp
