#pragma once

// A small, bounded HTTP/1.1 server: a fixed crew of threads, a short queue of accepted
// connections, limits on size and time everywhere, and a stop that never waits for a client.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "metrics/http.hpp"
#include "platform/tcp.hpp"

namespace quorvel::http {

/// The bounds of a server.
struct limits {
  std::size_t workers = 4;   ///< connections served at once
  std::size_t waiting = 16;  ///< accepted connections waiting for a worker; beyond them clients
                             ///< wait in the listening socket's backlog
  std::chrono::milliseconds idle{5000};    ///< before a request's first byte
  std::chrono::milliseconds read{5000};    ///< for the rest of a request, from its first byte
  std::chrono::milliseconds write{5000};   ///< for each `piece` bytes of an answer
  std::chrono::milliseconds linger{1000};  ///< for what a client still sends after the last answer
  std::size_t requests = 100;              ///< answered per connection
  std::size_t head = 8192;                 ///< bytes of a request head, its empty line included
  std::size_t body = 1024;                 ///< bytes of a request body, which is read and dropped
  std::size_t piece = 64 * 1024;           ///< bytes of an answer that get the write limit
};

/// Answers a request that the server accepted; runs on a worker and may wait there. The server
/// leaves out the body for HEAD and closes where the request or the limits say so.
using responder = std::function<answer(const request&)>;

/// Serves one connection until it ends: its requests in order, pipelined ones included. A head
/// too long is answered 431, a body too long 413, a Transfer-Encoding 501, any head that
/// `parse_head` refuses with its status; each of those closes the connection, as do a client
/// too slow for the limits (without an answer) and `stopping` (after the answer in progress).
void serve(tcp::connection& c, const responder& respond, const limits& bounds,
           const std::atomic<bool>& stopping);

/// A running server.
class server {
 public:
  /// Serves the clients of `l` with `respond` on threads of its own.
  [[nodiscard]] static std::unique_ptr<server> start(std::unique_ptr<tcp::listener> l,
                                                     responder respond, limits bounds = {});

  /// Stops at once: stops listening, closes the connections that wait for a worker and ends
  /// the reading ones. An answer being written finishes within its write limits on its own
  /// thread, which holds what it needs.
  ~server();

  /// The bound port.
  std::uint16_t port() const { return port_; }

  struct state;

 private:
  server(std::shared_ptr<state> s, std::uint16_t port) : state_(std::move(s)), port_(port) {}

  std::shared_ptr<state> state_;
  std::uint16_t port_;
};

}  // namespace quorvel::http
