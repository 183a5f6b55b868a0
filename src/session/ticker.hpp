#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvel {

/// Calls `offer` every `period` on a thread of its own, counted from construction. A late
/// wake-up does not make up for lost periods: the next one is counted from then. Destroying
/// the ticker stops the thread and waits for it; `offer` must not block.
class ticker {
 public:
  explicit ticker(std::function<void()> offer,
                  std::chrono::milliseconds period = std::chrono::seconds(1));
  ~ticker();
  ticker(const ticker&) = delete;
  ticker& operator=(const ticker&) = delete;

 private:
  void run(std::stop_token stop);

  std::function<void()> offer_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts after every member it reads
};

}  // namespace quorvel
