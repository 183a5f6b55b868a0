#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "platform/posix.hpp"
#include "platform/stop.hpp"

namespace quorvel {

namespace {

constexpr std::array k_stop_signals = {SIGTERM, SIGINT, SIGHUP};
constexpr char k_stop = 's';
constexpr char k_cancel = 'c';

// The write end of the self-pipe that the handler wakes `wait` through: a handler gets no
// argument to find it by.
std::atomic<int> g_wake{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one byte into a non-blocking pipe. A full pipe already holds a wake-up.
void on_stop(int) {
  int saved_errno = errno;
  if (int fd = g_wake.load(); fd >= 0) {
    char byte = k_stop;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct stop_watch::state {
  unique_fd read_end;
  unique_fd write_end;
  bool owner = false;                                      ///< `g_wake` is this watch's
  std::vector<std::pair<int, struct sigaction>> replaced;  ///< the dispositions before ours
};

stop_watch::stop_watch(std::unique_ptr<state> s) : state_(std::move(s)) {}

expected<std::unique_ptr<stop_watch>> stop_watch::watch() {
  auto s = std::make_unique<state>();
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("pipe");
  s->read_end.reset(fds[0]);
  s->write_end.reset(fds[1]);
  int none = -1;
  if (!g_wake.compare_exchange_strong(none, fds[1])) return fail("already watching for a stop");
  s->owner = true;
  std::unique_ptr<stop_watch> w(new stop_watch(std::move(s)));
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
    w->state_->replaced.emplace_back(sig, old);
  }
  return w;
}

stop_watch::~stop_watch() {
  for (const auto& [sig, old] : state_->replaced)
    ::sigaction(sig, &old, nullptr);
  if (state_->owner) g_wake = -1;
}

bool stop_watch::wait() {
  for (;;) {
    pollfd fd{state_->read_end.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
    char byte = 0;
    if (::read(state_->read_end.get(), &byte, 1) == 1) return byte == k_stop;
  }
}

void stop_watch::cancel() {
  char byte = k_cancel;
  [[maybe_unused]] ssize_t n = ::write(state_->write_end.get(), &byte, 1);
}

}  // namespace quorvel
