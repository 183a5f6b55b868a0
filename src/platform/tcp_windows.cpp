// TCP on Winsock. Every wait is on event objects: the socket's network events and an event of
// its own that `interrupt` sets, so a deadline or a stop ends a wait without another thread
// touching a socket in use.
#include "platform/windows.hpp"

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include "platform/tcp.hpp"

namespace quorvel::tcp {

namespace {

using namespace std::chrono_literals;

// Clients the system holds for the server beyond those it has accepted.
constexpr int k_backlog = 64;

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

DWORD milliseconds_until(steady_time deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return DWORD(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// A manual-reset event: it stays set once `interrupt` sets it.
unique_handle new_event() {
  return unique_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Waits for `ready` (the socket's network events) or `stop`; true for `ready` before the
// deadline.
bool wait(HANDLE stop, HANDLE ready, DWORD milliseconds) {
  HANDLE events[] = {stop, ready};
  return ::WaitForMultipleObjects(2, events, FALSE, milliseconds) == WAIT_OBJECT_0 + 1;
}

class windows_connection final : public connection {
 public:
  windows_connection(unique_socket s, unique_handle ready, unique_handle stop)
      : socket_(std::move(s)), ready_(std::move(ready)), stop_(std::move(stop)) {}

  std::size_t receive(std::span<char> into, steady_time deadline) override {
    while (!interrupted_) {
      int n =
          ::recv(socket_.get(), into.data(), int(std::min<std::size_t>(into.size(), INT_MAX)), 0);
      if (n >= 0) return std::size_t(n);
      if (::WSAGetLastError() != WSAEWOULDBLOCK || !next_event(deadline)) return 0;
    }
    return 0;
  }

  bool send(std::string_view bytes, steady_time deadline) override {
    while (!bytes.empty()) {
      int n =
          ::send(socket_.get(), bytes.data(), int(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
      if (n > 0) {
        bytes.remove_prefix(std::size_t(n));
      } else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        // Only the deadline ends a write: an interrupted connection still sends its answer.
        if (::WaitForSingleObject(ready_.get(), milliseconds_until(deadline)) != WAIT_OBJECT_0)
          return false;
        reset_events();
      } else {
        return false;
      }
    }
    return true;
  }

  void end_sending() override { ::shutdown(socket_.get(), SD_SEND); }

  void interrupt() override {
    interrupted_ = true;
    ::SetEvent(stop_.get());
  }

 private:
  // Waits for the next network event; false at the deadline or once interrupted.
  bool next_event(steady_time deadline) {
    if (!wait(stop_.get(), ready_.get(), milliseconds_until(deadline))) return false;
    reset_events();
    return true;
  }

  void reset_events() {
    WSANETWORKEVENTS seen;
    ::WSAEnumNetworkEvents(socket_.get(), ready_.get(), &seen);
  }

  const unique_socket socket_;
  const unique_handle ready_;
  const unique_handle stop_;
  std::atomic<bool> interrupted_ = false;
};

// A client the server could not take: it has nothing to say.
class closed_connection final : public connection {
 public:
  std::size_t receive(std::span<char>, steady_time) override { return 0; }
  bool send(std::string_view, steady_time) override { return false; }
  void end_sending() override {}
  void interrupt() override {}
};

class windows_listener final : public listener {
 public:
  windows_listener(unique_socket s, unique_handle ready, unique_handle stop, std::uint16_t port)
      : socket_(std::move(s)), ready_(std::move(ready)), stop_(std::move(stop)), port_(port) {}

  // The socket is used only under the lock and while not interrupted, because `interrupt`
  // closes it at once, so that nothing listens any more.
  std::unique_ptr<connection> accept() override {
    for (;;) {
      int code;
      {
        std::lock_guard lock(mutex_);
        if (interrupted_) return nullptr;
        WSANETWORKEVENTS seen;
        ::WSAEnumNetworkEvents(socket_.get(), ready_.get(), &seen);
        SOCKET c = ::accept(socket_.get(), nullptr, nullptr);
        if (c != INVALID_SOCKET) return connection_of(unique_socket(c));
        code = ::WSAGetLastError();
        if (code == WSAENOTSOCK || code == WSAEINVAL) return nullptr;
      }
      // Nothing to take: wait for a client. A client that gave up, or no resources for now: a
      // pause, the clients behind it waiting in the backlog.
      HANDLE events[] = {stop_.get(), ready_.get()};
      DWORD woke = code == WSAEWOULDBLOCK ? ::WaitForMultipleObjects(2, events, FALSE, 1000)
                                          : ::WaitForSingleObject(stop_.get(), 50);
      if (woke == WAIT_OBJECT_0) return nullptr;
    }
  }

  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    socket_.reset();
    ::SetEvent(stop_.get());
  }

  std::uint16_t port() const override { return port_; }

 private:
  // An accepted socket shares the listener's event until it gets one of its own.
  // A client without the events it needs is closed and the next one taken.
  static std::unique_ptr<connection> connection_of(unique_socket c) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c.get()), HANDLE_FLAG_INHERIT, 0);
    unique_handle ready = new_event();
    unique_handle stop = new_event();
    if (!ready || !stop ||
        ::WSAEventSelect(c.get(), ready.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0)
      return std::make_unique<closed_connection>();
    return std::make_unique<windows_connection>(std::move(c), std::move(ready), std::move(stop));
  }

  std::mutex mutex_;
  unique_socket socket_;
  const unique_handle ready_;
  const unique_handle stop_;
  const std::uint16_t port_;
  bool interrupted_ = false;
};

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
  unique_handle ready = new_event();
  unique_handle stop = new_event();
  if (!ready || !stop) return fail("listen " + name + ": " + system_message(::GetLastError()));
  if (::WSAEventSelect(s.get(), ready.get(), FD_ACCEPT) != 0) return fail_socket(name);
  return std::make_unique<windows_listener>(std::move(s), std::move(ready), std::move(stop),
                                            ntohs(a.sin_port));
}

}  // namespace quorvel::tcp
