#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel {

/// A fixed number of long-lived threads that run one kind of job. Each thread builds its own
/// worker once, with `make` (a worker may hold a socket it reuses for every job), and then runs
/// job after job with it. The caller keeps at most `size` jobs in flight (the loop's slots), so
/// a job finds an idle thread or one about to be idle and never queues behind a long one.
/// Threads start on first need and are detached: destroying the crew ends every idle thread at
/// once and every busy one after its job, and nothing waits for them.
template <class Job>
class crew {
 public:
  using worker = std::function<void(const Job&)>;

  crew(size_t size, std::function<worker()> make)
      : shared_(std::make_shared<state>()), size_(size), make_(std::move(make)) {}
  ~crew() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->ready.notify_all();
  }
  crew(const crew&) = delete;
  crew& operator=(const crew&) = delete;

  /// Hands `job` to the crew without waiting. False, with the job dropped, only when no thread
  /// exists and none can be started.
  bool start(Job job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    if (shared_->idle < shared_->jobs.size() && threads_ < size_) spawn();
    if (threads_ == 0) {
      shared_->jobs.pop_back();
      return false;
    }
    shared_->ready.notify_one();
    return true;
  }

  /// Threads started so far.
  size_t threads() const { return threads_; }

 private:
  struct state {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    size_t idle = 0;
    bool closed = false;
  };

  // Called with the mutex held. A thread that cannot be started leaves the job to the others.
  void spawn() {
    try {
      std::thread([s = shared_, make = make_] { run(*s, make()); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
    }
  }

  static void run(state& s, const worker& work) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      ++s.idle;
      s.ready.wait(lock, [&] { return s.closed || !s.jobs.empty(); });
      --s.idle;
      if (s.closed) return;
      Job job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      work(job);
      lock.lock();
    }
  }

  std::shared_ptr<state> shared_;
  size_t size_;
  std::function<worker()> make_;
  size_t threads_ = 0;
};

}  // namespace quorvel
