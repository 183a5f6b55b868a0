#pragma once

// The event hook: a program of the operator's run once for each event the session logs, one
// run at a time, off the loop's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/alerts.hpp"
#include "core/base.hpp"
#include "platform/process.hpp"

namespace quorvel {

/// Events waiting for the hook, at most `k_hook_queue`.
inline constexpr size_t k_hook_queue = 100;
/// How long one run of the hook may take.
inline constexpr std::chrono::seconds k_hook_limit{10};

/// The events waiting for the hook, oldest first. Beyond `k_hook_queue` the oldest is dropped
/// and counted; the count of one episode of drops is told once, when the queue next runs empty.
/// Not thread-safe: the hook guards it.
class hook_queue {
 public:
  void push(happening h);
  /// The oldest waiting event, taken; nothing when none waits.
  std::optional<happening> take();
  /// "Event hook: N events dropped" once an episode of drops is over (the queue ran empty), then
  /// nothing until the next episode's end.
  std::optional<std::string> dropped_line();
  size_t size() const { return waiting_.size(); }

 private:
  std::deque<happening> waiting_;
  std::uint64_t dropped_ = 0;
  bool over_ = false;  ///< the queue ran empty after drops
};

/// Runs one event's hook; `run_with_input` in the program, a fake in tests.
using hook_runner = std::function<expected<run_end>(
    const std::string& program, const environment& env, std::string_view input,
    std::chrono::milliseconds limit, const std::atomic<bool>& cancel)>;

/// The line a run's end is logged with, or nothing for a run that succeeded or was cancelled:
/// "Event hook timed out: PROGRAM", "Event hook failed: PROGRAM exit N" (with ": " and the
/// first line of its standard error, escaped, when it wrote one).
std::optional<std::string> hook_line(const std::string& program, const expected<run_end>& end);

/// The hook of one session: takes events on the loop's thread without waiting and runs them on a
/// thread of its own, in order.
class event_hook {
 public:
  event_hook(std::string program, std::string network, hook_runner run = run_with_input,
             std::chrono::milliseconds limit = k_hook_limit);
  /// Ends a run in progress (and what it started) and drops what waits.
  ~event_hook();
  event_hook(const event_hook&) = delete;
  event_hook& operator=(const event_hook&) = delete;

  /// Queues one event; never waits for the hook.
  void push(happening h);
  /// The lines to log since the last call: failed and timed-out runs, episodes of drops.
  std::vector<std::string> lines();

 private:
  void work();

  const std::string program_;
  const std::string network_;
  const hook_runner run_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  hook_queue queue_;
  std::vector<std::string> lines_;
  bool stop_ = false;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace quorvel
