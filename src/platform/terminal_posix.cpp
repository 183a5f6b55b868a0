#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/posix.hpp"
#include "platform/terminal.hpp"
#include "ui/input.hpp"
#include "ui/paint.hpp"

namespace quorvel {

namespace {

// The window title kept on the terminal's title stack (XTWINOPS 22), alternate screen, hidden
// cursor, no line wrapping (a cell in the last column must never scroll the screen), default
// rendition.
constexpr std::string_view k_enter = "\x1b[22;0t\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m";
// The way back, also ending a synchronized frame that a crash may have cut short; the title
// from before comes off the stack (XTWINOPS 23).
constexpr std::string_view k_leave = "\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l\x1b[23;0t";

// SIGINT is among them because with ISIG off it can only come from another process, and its
// default action would leave the terminal raw.
constexpr std::array k_stop_signals = {SIGTERM, SIGHUP, SIGINT};
// Every other signal whose default action ends the program: the terminal goes back first. The
// real-time signals, whose numbers are known only at run time, are added to these. SIGPIPE and
// SIGXFSZ are among them for programs that do not ignore them, as this one does so that their
// writes fail with an error instead.
constexpr std::array k_fatal_signals = {SIGSEGV,  SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGQUIT,
                                        SIGTRAP,  SIGSYS,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                        SIGPROF,  SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
                                        SIGSTKFLT
#endif
};

// Signal handlers get no argument to find the terminal by, so what they use lives here. It is
// the module's only mutable global, and it is why one terminal at a time may be open. `saved`,
// `previous` and `fatal` are written before the handlers are installed and only read while
// they are; the rest are lock-free atomics, which handlers may touch.
struct signal_context {
  std::atomic<bool> taken{false};      ///< a terminal is open and owns this context
  std::atomic<bool> armed{false};      ///< the terminal is raw: a way out must restore it
  std::atomic<int> wake{-1};           ///< write end of the pump's self-pipe
  std::atomic<int> waking{0};          ///< handlers between reading `wake` and writing to it
  std::atomic<bool> resized{false};    ///< SIGWINCH arrived
  std::atomic<bool> stopped{false};    ///< a stop signal arrived
  std::atomic<bool> continued{false};  ///< the program went on after being stopped
  termios saved{};                     ///< the mode to give back
  std::array<struct sigaction, NSIG> previous{};  ///< dispositions before ours, by number
  std::array<bool, NSIG> fatal{};                 ///< our handler of fatal signals is installed
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

signal_context g_signals;

// A handler may run on any thread, also while the terminal closes: it counts itself in
// `waking`, so the pipe is closed only once no handler still holds its number.
void wake_pump() noexcept {
  int saved_errno = errno;
  ++g_signals.waking;
  if (int fd = g_signals.wake.load(); fd >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  --g_signals.waking;
  errno = saved_errno;
}

void on_resize(int) {
  g_signals.resized = true;
  wake_pump();
}

void on_stop(int) {
  g_signals.stopped = true;
  wake_pump();
}

// Async-signal-safe.
void give_back() noexcept {
  write_all(STDOUT_FILENO, k_leave);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signals.saved);
}

void on_fatal(int sig) {
  if (g_signals.armed.exchange(false)) give_back();
  // Put back what was there before (the default action, unless a sanitizer or debugger set its
  // own) and raise again: the signal is blocked in here, so it arrives once this returns and
  // ends the process as it would have without us.
  ::sigaction(sig, &g_signals.previous[size_t(sig)], nullptr);
  ::raise(sig);
}

// An outside stop (kill -TSTP; Ctrl+Z is a key in raw mode): the shell gets its terminal back,
// then the program stops as it would have. Once it goes on, the pump takes the terminal again.
void on_suspend(int) {
  int saved_errno = errno;
  if (g_signals.armed) give_back();
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, &ours);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGTSTP);
  // Here after SIGCONT, or at once when the stop was discarded (an orphaned process group).
  ::sigaction(SIGTSTP, &ours, nullptr);
  g_signals.continued = true;
  wake_pump();
  errno = saved_errno;
}

// Also after a stop that could not be caught (SIGSTOP), during which the shell may have set
// the terminal its own way.
void on_continue(int) {
  g_signals.continued = true;
  wake_pump();
}

struct sigaction action(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Other threads block in system calls (sockets, waits); they should not see EINTR for us.
  sa.sa_flags = SA_RESTART;
  return sa;
}

termios raw_mode(termios t) {
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  // ISIG off: Ctrl+C arrives as byte 0x03, a key like any other.
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

colour_mode mode_from_environment() {
  return colour_mode_for([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

int poll_timeout(std::optional<steady_time> deadline) {
  if (!deadline) {
    return -1;
  }
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return int(std::max<std::int64_t>(left.count(), 0));
}

// OSC 2 with the characters the screen would show, ended by ST rather than BEL so that a bell
// in the output is always a ring.
std::string title_sequence(std::string_view text) {
  return "\x1b]2;" + encode(on_screen(text).substr(0, 255)) + "\x1b\\";
}

class posix_terminal final : public terminal {
 public:
  posix_terminal() = default;
  ~posix_terminal() override;

  expected<void> setup();
  std::pair<int, int> size() const override;
  void show(const grid& g) override;
  void resync() override { shown_.reset(); }
  void bell() override { write_all(STDOUT_FILENO, "\a"); }
  void title(std::string_view text) override { write_all(STDOUT_FILENO, title_sequence(text)); }
  void start(std::function<void(terminal_event)> sink, std::function<void()> closed) override;

 private:
  void install_signals();
  void restore_signals();
  void pump(const std::function<void(terminal_event)>& sink, const std::function<void()>& closed);
  bool read_input(input_decoder& decoder, const std::function<void(terminal_event)>& sink);
  void take_again();

  unique_fd wake_read_;
  unique_fd wake_write_;
  colour_mode mode_ = colour_mode::xterm_256;
  std::optional<grid> shown_;
  termios raw_mode_{};
  bool raw_ = false;
  std::vector<std::pair<int, struct sigaction>> replaced_;  ///< other signals, as they were
  std::atomic<bool> quit_{false};
  std::thread pump_;
};

expected<void> posix_terminal::setup() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail_errno(errno, "pipe");
  }
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  g_signals.wake = fds[1];
  if (::tcgetattr(STDIN_FILENO, &g_signals.saved) != 0) {
    return fail_errno(errno, "tcgetattr");
  }
  install_signals();
  raw_mode_ = raw_mode(g_signals.saved);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode_) != 0) {
    return fail_errno(errno, "tcsetattr");
  }
  raw_ = true;
  g_signals.armed = true;
  mode_ = mode_from_environment();
  write_all(STDOUT_FILENO, k_enter);
  return {};
}

std::vector<int> fatal_signals() {
  std::vector<int> out(k_fatal_signals.begin(), k_fatal_signals.end());
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    out.push_back(sig);
  }
  return out;
}

void posix_terminal::install_signals() {
  for (int sig : fatal_signals()) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // A signal ignored by whoever started us (nohup, a background job), or by this program,
    // stays ignored.
    if (old.sa_handler == SIG_IGN) {
      continue;
    }
    g_signals.previous[size_t(sig)] = old;
    g_signals.fatal[size_t(sig)] = true;
    struct sigaction sa = action(on_fatal);
    ::sigaction(sig, &sa, nullptr);
  }
  std::vector<std::pair<int, void (*)(int)>> others{
      {SIGWINCH, on_resize}, {SIGTSTP, on_suspend}, {SIGCONT, on_continue}};
  for (int sig : k_stop_signals) {
    others.emplace_back(sig, on_stop);
  }
  for (auto [sig, handler] : others) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction sa = action(handler);
    ::sigaction(sig, &sa, nullptr);
    replaced_.emplace_back(sig, old);
  }
}

void posix_terminal::restore_signals() {
  for (const auto& [sig, old] : replaced_) {
    ::sigaction(sig, &old, nullptr);
  }
  for (size_t sig = 0; sig < g_signals.fatal.size(); ++sig) {
    if (g_signals.fatal[sig]) {
      ::sigaction(int(sig), &g_signals.previous[sig], nullptr);
      g_signals.fatal[sig] = false;
    }
  }
}

// After a stop: raw mode and the alternate screen again. The resize event that follows has
// the receiver resynchronise, so every cell is painted anew.
void posix_terminal::take_again() {
  if (!g_signals.armed) {
    return;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode_);
  write_all(STDOUT_FILENO, k_enter);
}

posix_terminal::~posix_terminal() {
  if (pump_.joinable()) {
    quit_ = true;
    wake_pump();
    pump_.join();
  }
  // The terminal goes back before the handlers do, so a signal in between still finds them.
  if (g_signals.armed.exchange(false)) {
    write_all(STDOUT_FILENO, k_leave);
  }
  if (raw_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signals.saved);
  }
  restore_signals();
  g_signals.wake = -1;
  // The write end closes with this object: after a write a handler began on another thread.
  while (g_signals.waking.load() != 0)
    std::this_thread::yield();
  g_signals.resized = false;
  g_signals.stopped = false;
  g_signals.continued = false;
  g_signals.taken = false;
}

std::pair<int, int> posix_terminal::size() const {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

void posix_terminal::show(const grid& g) {
  std::string bytes = paint(shown_ ? &*shown_ : nullptr, g, mode_);
  if (bytes.empty()) {
    return;
  }
  // After a failed write the screen holds an unknown mix of frames: paint all of the next.
  if (write_all(STDOUT_FILENO, bytes)) {
    shown_ = g;
  } else {
    shown_.reset();
  }
}

void posix_terminal::start(std::function<void(terminal_event)> sink, std::function<void()> closed) {
  if (pump_.joinable()) {
    return;
  }
  pump_ = std::thread(
      [this, sink = std::move(sink), closed = std::move(closed)] { pump(sink, closed); });
}

void posix_terminal::pump(const std::function<void(terminal_event)>& sink,
                          const std::function<void()>& closed) {
  input_decoder decoder;
  for (;;) {
    if (quit_) {
      return;
    }
    if (g_signals.stopped) {
      return closed();
    }
    if (g_signals.continued.exchange(false)) {
      take_again();
      sink(resize{});
    } else if (g_signals.resized.exchange(false)) {
      sink(resize{});
    }
    for (const key& k : decoder.expire(std::chrono::steady_clock::now())) {
      sink(k);
    }
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), poll_timeout(decoder.deadline())) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return closed();
    }
    if (fds[1].revents != 0) {
      std::array<char, 64> drain{};
      while (::read(wake_read_.get(), drain.data(), drain.size()) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      if (!read_input(decoder, sink)) {
        return closed();
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return closed();
    }
  }
}

// Reads what is there and passes on the keys it completes. False when input has ended.
bool posix_terminal::read_input(input_decoder& decoder,
                                const std::function<void(terminal_event)>& sink) {
  std::array<char, 4096> buf{};
  ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
  if (n < 0) {
    return errno == EINTR || errno == EAGAIN;
  }
  if (n == 0) {
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  for (const key& k : decoder.feed({buf.data(), size_t(n)}, now)) {
    sink(k);
  }
  return true;
}

}  // namespace

expected<std::unique_ptr<terminal>> terminal::open() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return fail("standard input and output must be a terminal");
  }
  if (g_signals.taken.exchange(true)) {
    return fail("terminal already open");
  }
  auto t = std::make_unique<posix_terminal>();
  if (auto ready = t->setup(); !ready) {
    return std::unexpected(ready.error());
  }
  return t;
}

}  // namespace quorvel
