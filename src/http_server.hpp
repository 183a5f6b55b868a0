#pragma once

// A small, bounded HTTP/1.1 server. One thread waits on every connection between and during
// requests; a fixed crew of workers answers whole requests; limits on size, time and number
// everywhere, and a stop that never waits for a client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http.hpp"
#include "platform/tcp.hpp"

namespace quorvel::http {

/// The bounds of a server.
struct limits {
  std::size_t workers = 4;        ///< requests answered at once
  std::size_t connections = 256;  ///< held in all; a new client beyond them takes the place of
                                  ///< the oldest idle one
  std::size_t per_client = 16;    ///< held from one client address, likewise
  std::chrono::milliseconds idle{5000};    ///< before a request's first byte
  std::chrono::milliseconds read{5000};    ///< for the whole of a request, from its first byte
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

/// The interim answer to a request that expects 100-continue before it sends its body.
inline constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

/// What the bytes of a connection ask for next.
struct step {
  enum class kind {
    more,     ///< more bytes, the request is not whole yet
    proceed,  ///< `k_continue`, and then more bytes
    respond,  ///< an answer to `asked`, whose body is dropped
    refuse,   ///< a refusal with `status`, which ends the connection
  };
  kind what = kind::more;
  request asked;
  int status = 0;
  bool head_only = false;  ///< the answer goes without its body
};

/// One connection's side of HTTP, without I/O: the bytes that arrive go in, it says what they
/// ask for, and it writes the answers. Requests in order, pipelined ones included. A head too
/// long is refused 431, a body too long 413, a Transfer-Encoding 501, any head that
/// `parse_head` refuses with its status.
class exchange {
 public:
  explicit exchange(const limits& bounds) : bounds_(bounds) {}

  /// Takes bytes that arrived.
  void add(std::string_view bytes) { bytes_.append(bytes); }

  /// Whether no byte of a next request has arrived.
  bool empty() const { return bytes_.empty(); }

  /// What the bytes so far ask for. A request that is whole is taken from them, its body
  /// dropped; `proceed` comes once per request.
  step next();

  /// The bytes of the answer to `s` (`respond` or `refuse`); `respond` answers a request.
  /// `stopping` makes it the last answer.
  std::string reply(const step& s, const responder& respond, bool stopping);

  /// Whether the connection ends after the last answer: the request, the answer, the number of
  /// requests or a refusal said so.
  bool closing() const { return closing_; }

 private:
  limits bounds_;
  std::string bytes_;
  bool asked_to_proceed_ = false;
  std::size_t answered_ = 0;
  bool closing_ = false;
};

/// A running server.
class server {
 public:
  /// Serves the clients of `l` with `respond` on threads of its own.
  [[nodiscard]] static std::unique_ptr<server> start(std::unique_ptr<tcp::listener> l,
                                                     responder respond, limits bounds = {});

  /// Stops at once: stops listening and closes every connection that no worker answers. An
  /// answer being written finishes within its write limits on its own thread, which holds what
  /// it needs.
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
