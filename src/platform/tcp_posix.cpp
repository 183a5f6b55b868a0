#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/posix.hpp"

namespace quorvel::tcp {

namespace {

using namespace std::chrono_literals;

// Clients the system holds for the server beyond those it has accepted. A flood of new
// connections fills a short backlog faster than the server takes them in (closing older ones
// for them), and a client whose connection finds it full waits a second or more to try again.
constexpr int k_backlog = 1024;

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

// The client's address as text.
std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

class posix_connection final : public connection {
 public:
  posix_connection(unique_fd fd, std::string address)
      : fd_(std::move(fd)), address_(std::move(address)) {}

  int fd() const { return fd_.get(); }

  std::optional<std::size_t> receive(std::span<char> into) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
      if (n >= 0) return std::size_t(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR) return 0;
    }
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

  const std::string& address() const override { return address_; }

 private:
  const unique_fd fd_;
  const std::string address_;
};

class posix_listener final : public listener {
 public:
  posix_listener(unique_fd fd, unique_fd wakeup, std::uint16_t port)
      : fd_(std::move(fd)), wakeup_(std::move(wakeup)), port_(port) {}

  std::unique_ptr<connection> accept() override {
    // A client that gave up, or a network error the system hands on with it, belongs to that
    // client: the next one is taken. The tries are few, so no error can hold the caller.
    for (int tries = 0; tries < 8 && !interrupted_; ++tries) {
      sockaddr_in a{};
      socklen_t size = sizeof a;
      int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return std::make_unique<posix_connection>(unique_fd(c), dotted(a));
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINVAL || errno == EBADF) break;
      // No descriptors or memory left for now: the clients wait in the backlog meanwhile.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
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
    // poll leaves out an entry with a negative descriptor.
    std::vector<pollfd> fds{{wakeup_.get(), POLLIN, 0},
                            {clients && !interrupted_ ? fd_.get() : -1, POLLIN, 0}};
    fds.reserve(watched.size() + 2);
    for (connection* c : watched)
      fds.push_back({static_cast<posix_connection*>(c)->fd(), POLLIN, 0});
    int n;
    do {
      n = ::poll(fds.data(), fds.size(), milliseconds_until(deadline));
    } while (n < 0 && errno == EINTR);
    readiness ready;
    if (n <= 0) return ready;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wakeup_.get(), &count, sizeof count);
    }
    ready.clients = fds[1].revents != 0;
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.connections.push_back(i - 2);
    return ready;
  }

  void wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeup_.get(), &one, sizeof one);
  }

  // On a listening socket a shutdown stops listening; the descriptor stays valid for a wait in
  // progress, which the wake ends.
  void interrupt() override {
    interrupted_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    wake();
  }

  std::uint16_t port() const override { return port_; }

 private:
  const unique_fd fd_;
  const unique_fd wakeup_;  ///< an eventfd that `wake` counts up
  const std::uint16_t port_;
  std::atomic<bool> interrupted_ = false;
  steady_time resume_{};  ///< when clients are taken again after a lack of descriptors
};

}  // namespace

expected<std::unique_ptr<listener>> listen(const std::string& address, std::uint16_t port) {
  std::string name = address + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return fail("listen " + name + ": not an IPv4 address");
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno("listen", name);
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), k_backlog) != 0)
    return fail_errno("listen", name);
  socklen_t size = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
    return fail_errno("listen", name);
  unique_fd wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup) return fail_errno("listen", name);
  return std::make_unique<posix_listener>(std::move(fd), std::move(wakeup), ntohs(a.sin_port));
}

}  // namespace quorvel::tcp
