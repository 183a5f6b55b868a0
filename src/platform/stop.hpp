#pragma once

// Requests from outside to end the program: what a service manager or a console sends.

#include <memory>

#include "base.hpp"

namespace quorvel {

/// Catches the requests to end the process, from `watch` until it is destroyed: SIGTERM, SIGINT
/// and SIGHUP on POSIX systems (a signal ignored by whoever started the program stays ignored);
/// on Windows the console's control events: Ctrl+C, Ctrl+Break, the console closing, log-off
/// and shutdown. For the last three the system ends the process once the program lets it, which
/// is when the program exits by itself, after its final save. One watch at a time.
class stop_watch {
 public:
  [[nodiscard]] static expected<std::unique_ptr<stop_watch>> watch();
  /// Puts back what was there before.
  ~stop_watch();
  stop_watch(const stop_watch&) = delete;
  stop_watch& operator=(const stop_watch&) = delete;

  /// Waits until a request arrives (true; also for one that came before the call) or `cancel`
  /// is called (false).
  bool wait();
  /// Ends a `wait` on another thread, or the next one.
  void cancel();

 private:
  struct state;
  explicit stop_watch(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace quorvel
