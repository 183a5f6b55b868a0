#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/base.hpp"

namespace quorvel {

/// Starts a thread that runs the function given. The default is `std::thread`'s constructor,
/// which throws `std::system_error` when the system has no thread to give.
using thread_start = std::function<std::thread(std::function<void()>)>;

/// Runs one-shot jobs, each on a thread of its own that the crew keeps. A thread whose job has
/// finished is joined at the next start; destroying the crew joins the finished ones and leaves
/// those still running to end on their own, so the end of a session never waits for a job.
/// Used from one thread only.
class job_crew {
 public:
  explicit job_crew(thread_start start = default_start);
  ~job_crew();
  job_crew(const job_crew&) = delete;
  job_crew& operator=(const job_crew&) = delete;

  /// Starts `job` on a new thread. When none can be started the job is dropped and the error
  /// is "start a thread: " and the system's words.
  [[nodiscard]] expected<void> run(std::function<void()> job);

  /// Threads started and not joined yet.
  size_t kept() const { return threads_.size(); }

 private:
  struct kept_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static std::thread default_start(std::function<void()> f);
  void join_finished();

  thread_start start_;
  std::vector<kept_thread> threads_;
};

}  // namespace quorvel
