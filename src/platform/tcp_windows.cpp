// TCP on Winsock. Sockets that never block; the one thread that waits on many of them does so
// with WSAPoll, woken from other threads through a loopback socket of the listener's own.
#include "platform/windows.hpp"

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp.hpp"

namespace quorvel::tcp {

namespace {

using namespace std::chrono_literals;

// Clients the system holds for the server beyond those it has accepted. A flood of new
// connections fills a short backlog faster than the server takes them in (closing older ones
// for them), and a client whose connection finds it full waits a second or more to try again.
constexpr int k_backlog = 1024;

/// An owned socket, closed when it goes out of scope.
class unique_socket {
 public:
  explicit unique_socket(SOCKET s = INVALID_SOCKET) : socket_(s) {}
  unique_socket(unique_socket&& other) noexcept
      : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  unique_socket(const unique_socket&) = delete;
  unique_socket& operator=(const unique_socket&) = delete;
  ~unique_socket() { reset(); }
  SOCKET get() const { return socket_; }
  void reset() {
    if (socket_ != INVALID_SOCKET) ::closesocket(std::exchange(socket_, INVALID_SOCKET));
  }

 private:
  SOCKET socket_;
};

int milliseconds_until(steady_time deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

bool make_nonblocking(SOCKET s) {
  u_long yes = 1;
  return ::ioctlsocket(s, FIONBIO, &yes) == 0;
}

// The client's address as text.
std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

class windows_connection final : public connection {
 public:
  windows_connection(unique_socket s, std::string address)
      : socket_(std::move(s)), address_(std::move(address)) {}

  SOCKET socket() const { return socket_.get(); }

  std::optional<std::size_t> receive(std::span<char> into) override {
    int n = ::recv(socket_.get(), into.data(), int(std::min<std::size_t>(into.size(), INT_MAX)), 0);
    if (n >= 0) return std::size_t(n);
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
    return 0;
  }

  bool send(std::string_view bytes, steady_time deadline) override {
    while (!bytes.empty()) {
      int n =
          ::send(socket_.get(), bytes.data(), int(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
      if (n > 0) {
        bytes.remove_prefix(std::size_t(n));
      } else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD p{socket_.get(), POLLWRNORM, 0};
        if (::WSAPoll(&p, 1, milliseconds_until(deadline)) <= 0) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void end_sending() override { ::shutdown(socket_.get(), SD_SEND); }

  const std::string& address() const override { return address_; }

 private:
  const unique_socket socket_;
  const std::string address_;
};

class windows_listener final : public listener {
 public:
  windows_listener(unique_socket s, unique_socket wakeup, std::uint16_t port)
      : socket_(std::move(s)), wakeup_(std::move(wakeup)), port_(port) {}

  // The listening socket is used only under the lock and while not interrupted, because
  // `interrupt` closes it at once, so that nothing listens any more.
  std::unique_ptr<connection> accept() override {
    std::lock_guard lock(mutex_);
    // A client that gave up belongs to that client: the next one is taken. The tries are few,
    // so no error can hold the caller.
    for (int tries = 0; tries < 8 && !interrupted_; ++tries) {
      sockaddr_in a{};
      int size = sizeof a;
      unique_socket c(::accept(socket_.get(), reinterpret_cast<sockaddr*>(&a), &size));
      if (c.get() != INVALID_SOCKET) {
        // A client without a socket that waits for nothing cannot be served: the next one.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(c.get()), HANDLE_FLAG_INHERIT, 0);
        if (!make_nonblocking(c.get())) continue;
        return std::make_unique<windows_connection>(std::move(c), dotted(a));
      }
      int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAENOTSOCK || code == WSAEINVAL) break;
      // No resources left for now: the clients wait in the backlog meanwhile.
      if (code == WSAEMFILE || code == WSAENOBUFS) {
        resume_ = std::chrono::steady_clock::now() + 50ms;
        break;
      }
    }
    return nullptr;
  }

  readiness wait(std::span<connection* const> watched, bool clients,
                 steady_time deadline) override {
    if (clients && std::chrono::steady_clock::now() < resume_) {
      deadline = std::min(deadline, resume_);
      clients = false;
    }
    std::vector<WSAPOLLFD> fds{{wakeup_.get(), POLLRDNORM, 0}};
    fds.reserve(watched.size() + 2);
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return {};
      if (clients) fds.push_back({socket_.get(), POLLRDNORM, 0});
    }
    std::size_t first = fds.size();
    for (connection* c : watched)
      fds.push_back({static_cast<windows_connection*>(c)->socket(), POLLRDNORM, 0});
    int n = ::WSAPoll(fds.data(), ULONG(fds.size()), milliseconds_until(deadline));
    readiness ready;
    if (n <= 0) return ready;
    if (fds[0].revents != 0) {
      char sink[64];
      while (::recv(wakeup_.get(), sink, sizeof sink, 0) > 0) {
      }
    }
    ready.clients = first == 2 && fds[1].revents != 0;
    for (std::size_t i = first; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.connections.push_back(i - first);
    return ready;
  }

  void wake() override { ::send(wakeup_.get(), "w", 1, 0); }

  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
      socket_.reset();
    }
    wake();
  }

  std::uint16_t port() const override { return port_; }

 private:
  std::mutex mutex_;
  unique_socket socket_;
  const unique_socket wakeup_;  ///< a UDP socket connected to itself: `wake` sends it a byte
  const std::uint16_t port_;
  bool interrupted_ = false;
  steady_time resume_{};  ///< when clients are taken again after a lack of resources
};

// A UDP socket on loopback connected to itself, without waiting: what it sends ends a WSAPoll
// that watches it, the one way to wake WSAPoll from another thread.
unique_socket wakeup_socket() {
  unique_socket s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof a;
  if (s.get() == INVALID_SOCKET || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), size) ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), size) || !make_nonblocking(s.get()))
    return unique_socket();
  return s;
}

// The system's words for a failure of listening; the program's own where the system has none
// (Wine has no message table for Winsock).
std::string socket_message(int code) {
  std::string text = system_message(DWORD(code));
  if (text != "error " + std::to_string(code)) return text;
  switch (code) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "address not available on this machine";
    case WSAEACCES: return "permission denied";
    default: return text;
  }
}

std::unexpected<error> fail_socket(const std::string& name, int code = ::WSAGetLastError()) {
  return fail("listen " + name + ": " + socket_message(code));
}

}  // namespace

expected<std::unique_ptr<listener>> listen(const std::string& address, std::uint16_t port) {
  std::string name = address + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return fail("listen " + name + ": not an IPv4 address");
  if (!winsock()) return fail("listen " + name + ": Winsock is not available");
  unique_socket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return fail_socket(name);
  // Windows' SO_REUSEADDR would let another program take the port over; this keeps it ours.
  BOOL yes = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.get(), k_backlog) != 0)
    return fail_socket(name);
  int size = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) return fail_socket(name);
  if (!make_nonblocking(s.get())) return fail_socket(name);
  unique_socket wakeup = wakeup_socket();
  if (wakeup.get() == INVALID_SOCKET) return fail_socket(name);
  return std::make_unique<windows_listener>(std::move(s), std::move(wakeup), ntohs(a.sin_port));
}

}  // namespace quorvel::tcp
