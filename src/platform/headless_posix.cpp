// The terminal of a run without one: no screen, no input; the stop signals end the session.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix.hpp"
#include "platform/terminal.hpp"

namespace quorvel {

namespace {

constexpr std::array k_stop_signals = {SIGTERM, SIGINT, SIGHUP};

// The write end of the self-pipe the handler wakes the pump through: a handler gets no
// argument to find it by. One headless terminal at a time owns it.
std::atomic<int> g_wake{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one byte into a non-blocking pipe. A full pipe already holds a wake-up.
void on_stop(int) {
  int saved_errno = errno;
  if (int fd = g_wake.load(); fd >= 0) {
    char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

class headless_terminal final : public terminal {
 public:
  headless_terminal() = default;
  ~headless_terminal() override;

  expected<void> setup();
  std::pair<int, int> size() const override { return {0, 0}; }
  void show(const grid&) override {}
  void resync() override {}
  void start(std::function<void(terminal_event)> sink, std::function<void()> closed) override;

 private:
  // Waits for a byte: the handler's 's', or the destructor's 'q'.
  void pump(const std::function<void()>& closed);

  unique_fd wake_read_;
  unique_fd wake_write_;
  std::vector<std::pair<int, struct sigaction>> replaced_;  ///< the dispositions before ours
  bool owner_ = false;  ///< `g_wake` is this terminal's
  std::thread pump_;
};

expected<void> headless_terminal::setup() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("pipe");
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  int none = -1;
  if (!g_wake.compare_exchange_strong(none, fds[1])) return fail("terminal already open");
  owner_ = true;
  for (int sig : k_stop_signals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // Other threads block in system calls (sockets, waits); they should not see EINTR for us.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
    replaced_.emplace_back(sig, old);
  }
  return {};
}

headless_terminal::~headless_terminal() {
  if (pump_.joinable()) {
    char byte = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
    pump_.join();
  }
  for (const auto& [sig, old] : replaced_)
    ::sigaction(sig, &old, nullptr);
  if (owner_) g_wake = -1;
}

void headless_terminal::start(std::function<void(terminal_event)>, std::function<void()> closed) {
  if (pump_.joinable()) return;
  pump_ = std::thread([this, closed = std::move(closed)] { pump(closed); });
}

void headless_terminal::pump(const std::function<void()>& closed) {
  for (;;) {
    pollfd fd{wake_read_.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return closed();
    char byte = 0;
    ssize_t n = ::read(wake_read_.get(), &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && byte == 'q') return;
    return closed();
  }
}

}  // namespace

expected<std::unique_ptr<terminal>> terminal::open_headless() {
  auto t = std::make_unique<headless_terminal>();
  if (auto ready = t->setup(); !ready) return std::unexpected(ready.error());
  return t;
}

}  // namespace quorvel
