#pragma once

// HTTP/1.1 as a small server speaks it: request heads read from received bytes, answers written
// as bytes. No I/O here; the server in http_server.hpp moves the bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

/// What a request head asks for, as far as a server that serves small pages cares.
struct request {
  std::string method;
  std::string target;  ///< as sent
  std::string path;    ///< the target before '?', in origin form even when sent in absolute form
  int minor = 1;       ///< HTTP/1.minor
  std::uint64_t content_length = 0;  ///< saturates at the type's maximum
  bool transfer_coding = false;      ///< a Transfer-Encoding field was sent
  bool close = false;  ///< the connection ends after the answer (HTTP/1.0, or "Connection: close")
  bool expect_continue = false;  ///< "Expect: 100-continue"
};

/// A head the server does not act on, and the status to answer it with.
struct refusal {
  int status = 400;
};

/// The size of the request head at the front of `bytes`, up to and including the empty line
/// that ends it (CR LF or a bare LF), or 0 while that line has not arrived.
std::size_t head_size(std::string_view bytes);

/// Reads a complete head (as `head_size` delimits it). Refuses with 400 a malformed request
/// line or field, conflicting lengths, an HTTP/1.1 request without exactly one Host; with 505 a
/// version other than 1.x; with 417 an expectation other than 100-continue. Empty lines before
/// the request line are skipped.
[[nodiscard]] std::expected<request, refusal> parse_head(std::string_view head);

/// An answer to one request.
struct answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string allow;       ///< the Allow field, sent when not empty
  bool close = false;      ///< the connection ends after it; says so in a Connection field
  std::string keep_alive;  ///< else the Keep-Alive field ("timeout=5, max=99"), when not empty
  /// Further fields, sent as they are, in this order.
  std::vector<std::pair<std::string, std::string>> fields;
};

/// The standard reason phrase of a status ("Not Found"), "Unknown" for one this server never
/// sends.
std::string_view reason(int status);

/// A short text answer for a refusal: its status, the reason in lower case as body, and close.
answer refused(int status);

/// The bytes of `a` on the wire. Without the body for a HEAD request: the fields, the length
/// included, are those of the GET answer.
std::string wire(const answer& a, bool head_only = false);

}  // namespace quorvel::http
