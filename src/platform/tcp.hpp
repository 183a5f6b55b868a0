#pragma once

// TCP for a small server: a listening socket and the connections it accepts, with every wait
// bounded by a deadline and every wait ended at once by `interrupt`. tcp_posix.cpp and
// tcp_windows.cpp define what this header declares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base.hpp"

namespace quorvel::tcp {

/// One accepted connection; closed when destroyed.
class connection {
 public:
  virtual ~connection() = default;

  /// Receives what has arrived, at most `into.size()` bytes, waiting until `deadline` for the
  /// first. 0 when the client closed, on an error, at the deadline, or once interrupted.
  virtual std::size_t receive(std::span<char> into, steady_time deadline) = 0;

  /// Sends all of `bytes` before `deadline`; false when that fails.
  virtual bool send(std::string_view bytes, steady_time deadline) = 0;

  /// Ends the sending side: the client sees the end of the stream after what was sent.
  virtual void end_sending() = 0;

  /// Ends a `receive` in progress and every later one. Sending goes on. Any thread may call it.
  virtual void interrupt() = 0;
};

/// A listening socket.
class listener {
 public:
  virtual ~listener() = default;

  /// Waits for the next client; null once interrupted.
  virtual std::unique_ptr<connection> accept() = 0;

  /// Stops listening at once: clients that connect from now on are refused, and `accept`
  /// returns null. Any thread may call it.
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
