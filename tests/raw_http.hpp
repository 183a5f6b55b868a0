#pragma once

// A raw HTTP client on loopback for the server tests: it sends exactly the bytes it is given
// and reads exactly what comes back.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::raw_http {

#ifdef _WIN32
using socket_type = SOCKET;
inline void close_socket(SOCKET s) {
  ::closesocket(s);
}
inline int poll_socket(pollfd* p, int timeout) {
  return ::WSAPoll(p, 1, timeout);
}
constexpr int k_no_signal = 0;
// Winsock for the test's own sockets, started once.
inline bool started() {
  static const bool done = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return done;
}
#else
using socket_type = int;
inline void close_socket(int s) {
  ::close(s);
}
inline int poll_socket(pollfd* p, int timeout) {
  return ::poll(p, 1, timeout);
}
constexpr int k_no_signal = MSG_NOSIGNAL;
inline bool started() {
  return true;
}
#endif

/// One connection to 127.0.0.1:`port`.
class client {
 public:
  /// `receive_buffer` > 0 makes the socket's receive buffer that small (before connecting);
  /// `from`, an address of the loopback network, is the client's own address.
  explicit client(std::uint16_t port, int receive_buffer = 0, const char* from = "127.0.0.1") {
    if (!started()) throw std::runtime_error("no sockets");
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                   sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_socket(fd_);
      throw std::runtime_error(std::string("cannot take the address ") + from);
    }
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_within(a, std::chrono::seconds(10))) {
      close_socket(fd_);
      throw std::runtime_error("cannot connect to the server");
    }
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client() { close_socket(fd_); }

  /// Sends all of `bytes`; false when the server no longer takes them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), int(bytes.size()), k_no_signal);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  /// Reads until the server closes or `limit` has passed; adds to `received`. True when the
  /// server closed (or reset) the connection.
  bool read_until_closed(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      arrival a = take(until);
      if (a != arrival::bytes) return a == arrival::end;
    }
  }

  /// Reads until `bytes` more have arrived or `limit` has passed; false when the server closed
  /// the connection.
  bool read_some(std::size_t bytes, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t want = received.size() + bytes;
    while (received.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll_socket(&p, 10) <= 0) continue;
      char chunk[4096];
      auto n = ::recv(fd_, chunk, int(std::min(sizeof chunk, want - received.size())), 0);
      if (n <= 0) return false;
      received.append(chunk, size_t(n));
    }
    return true;
  }

  /// Reads until `received` holds `count` whole answers (those numbered in `heads` answer HEAD)
  /// or `limit` has passed; false when they did not come.
  bool read_replies(std::size_t count, std::chrono::milliseconds limit,
                    const std::set<std::size_t>& heads = {});

  /// Waits until bytes have arrived or `limit` has passed, reading none; true when they have.
  bool readable(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return poll_socket(&p, int(limit.count())) > 0;
  }

  std::string received;

 private:
  enum class arrival { bytes, end, none };

  // Adds what arrives before `until` to `received`: some bytes, the end of the connection
  // (closed or reset), or none by then.
  arrival take(std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return arrival::none;
      pollfd p{fd_, POLLIN, 0};
      if (poll_socket(&p, int(left.count())) <= 0) continue;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, int(sizeof chunk), 0);
      if (n <= 0) return arrival::end;
      received.append(chunk, size_t(n));
      return arrival::bytes;
    }
  }

  // A server whose backlog is full leaves a connection waiting, and the test waits a bounded
  // time for it.
  bool connect_within(const sockaddr_in& a, std::chrono::milliseconds limit) {
    if (!set_blocking(false)) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
#ifdef _WIN32
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
#else
      if (errno != EINPROGRESS) return false;
#endif
      pollfd p{fd_, POLLOUT, 0};
      if (poll_socket(&p, int(limit.count())) <= 0) return false;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
          error != 0)
        return false;
    }
    return set_blocking(true);
  }

  bool set_blocking(bool on) {
#ifdef _WIN32
    u_long off = on ? 0 : 1;
    return ::ioctlsocket(fd_, FIONBIO, &off) == 0;
#else
    int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
#endif
  }

  socket_type fd_;
};

/// One answer as the client read it. Field names in lower case.
struct reply {
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
};

/// The whole answers in `bytes`, each body as long as its Content-Length says; the answers
/// numbered in `heads` (from 0) answer HEAD requests and have no body.
/// `rest` (when given) is left with the bytes after the last whole answer.
inline std::vector<reply> replies(std::string_view bytes, const std::set<std::size_t>& heads = {},
                                  std::string_view* rest = nullptr) {
  std::vector<reply> out;
  while (!bytes.empty()) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) break;
    reply r;
    r.status = std::stoi(std::string(bytes.substr(9, 3)));
    std::string_view lines = bytes.substr(0, end + 2);
    lines.remove_prefix(lines.find("\r\n") + 2);
    while (!lines.empty()) {
      std::string_view line = lines.substr(0, lines.find("\r\n"));
      lines.remove_prefix(line.size() + 2);
      std::string name(line.substr(0, line.find(':')));
      for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      r.fields[name] = std::string(line.substr(line.find(':') + 2));
    }
    bytes.remove_prefix(end + 4);
    std::size_t length = r.fields.count("content-length") && !heads.count(out.size())
                             ? std::stoul(r.fields["content-length"])
                             : 0;
    if (bytes.size() < length) break;
    r.body = bytes.substr(0, length);
    bytes.remove_prefix(length);
    out.push_back(std::move(r));
    if (rest) *rest = bytes;
  }
  if (rest && out.empty()) *rest = bytes;
  return out;
}

inline bool client::read_replies(std::size_t count, std::chrono::milliseconds limit,
                                 const std::set<std::size_t>& heads) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (replies(received, heads).size() < count)
    if (take(until) != arrival::bytes) return false;
  return true;
}

/// What follows the whole answers in `bytes`.
inline std::string unparsed(std::string_view bytes) {
  std::string_view rest;
  replies(bytes, {}, &rest);
  return std::string(rest);
}

/// The statuses of `rs`, in order.
inline std::vector<int> statuses(const std::vector<reply>& rs) {
  std::vector<int> out;
  for (const reply& r : rs)
    out.push_back(r.status);
  return out;
}

}  // namespace quorvel::raw_http
