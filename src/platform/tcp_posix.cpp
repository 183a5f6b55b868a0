#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/posix.hpp"

namespace quorvel::tcp {

namespace {

using namespace std::chrono_literals;

// Clients the system holds for the server beyond those it has accepted.
constexpr int k_backlog = 64;

int milliseconds_until(steady_time deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Waits until `fd` is ready for `events` (or has an error to report); false at the deadline.
bool wait(int fd, short events, steady_time deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, milliseconds_until(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

class posix_connection final : public connection {
 public:
  explicit posix_connection(unique_fd fd) : fd_(std::move(fd)) {}

  std::size_t receive(std::span<char> into, steady_time deadline) override {
    while (!interrupted_) {
      ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (!wait(fd_.get(), POLLIN, deadline)) return 0;
    }
    return 0;
  }

  bool send(std::string_view bytes, steady_time deadline) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(std::size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(fd_.get(), POLLOUT, deadline)) return false;
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  void end_sending() override { ::shutdown(fd_.get(), SHUT_WR); }

  // Shutting the receiving side down wakes a poll in progress; the flag keeps later calls
  // from reading what arrives after it.
  void interrupt() override {
    interrupted_ = true;
    ::shutdown(fd_.get(), SHUT_RD);
  }

 private:
  const unique_fd fd_;
  std::atomic<bool> interrupted_ = false;
};

class posix_listener final : public listener {
 public:
  posix_listener(unique_fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  std::unique_ptr<connection> accept() override {
    while (!interrupted_) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return std::make_unique<posix_connection>(unique_fd(c));
      if (interrupted_ || errno == EINVAL || errno == EBADF || errno == ENOTSOCK) break;
      // A client that gave up, or no descriptors or memory left for now: the clients behind
      // it wait in the backlog meanwhile.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  // On a listening socket a shutdown stops listening and wakes the accept in progress.
  void interrupt() override {
    interrupted_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  std::uint16_t port() const override { return port_; }

 private:
  const unique_fd fd_;
  const std::uint16_t port_;
  std::atomic<bool> interrupted_ = false;
};

}  // namespace

expected<std::unique_ptr<listener>> listen(const std::string& address, std::uint16_t port) {
  std::string name = address + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return fail("listen " + name + ": not an IPv4 address");
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno(errno, "listen", name);
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), k_backlog) != 0)
    return fail_errno(errno, "listen", name);
  socklen_t size = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
    return fail_errno(errno, "listen", name);
  return std::make_unique<posix_listener>(std::move(fd), ntohs(a.sin_port));
}

}  // namespace quorvel::tcp
