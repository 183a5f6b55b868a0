/*
 * Queues events for an external program and runs it for one event at a time on a worker thread.
 * The loop's thread calls push and lines; work takes each event from hook_queue, runs the program
 * and turns its end into a log line through hook_line. The queue, the collected lines and stop_
 * are shared under mutex_, while cancel_ is atomic because a run reads it without the lock.
 */
#include "services/hook.hpp"

#include <utility>

#include "core/text.hpp"

namespace quorvel {

void hook_queue::push(happening h) {
  if (waiting_.size() >= k_hook_queue) {
    waiting_.pop_front();
    ++dropped_;
    // A drop before the count was told reopens the episode: the count goes on growing, and its
    // line waits until the queue runs empty again.
    over_ = false;
  }
  waiting_.push_back(std::move(h));
}

std::optional<happening> hook_queue::take() {
  if (waiting_.empty()) return std::nullopt;
  happening h = std::move(waiting_.front());
  waiting_.pop_front();
  if (waiting_.empty() && dropped_ > 0) over_ = true;
  return h;
}

std::optional<std::string> hook_queue::dropped_line() {
  if (!over_) return std::nullopt;
  std::string line = "Event hook: " + std::to_string(dropped_) + " events dropped";
  dropped_ = 0;
  over_ = false;
  return line;
}

std::optional<std::string> hook_line(const std::string& program, const expected<run_end>& end) {
  std::string who = escaped(program);
  if (!end) return "Event hook failed: " + escaped(end.error().text);
  std::string stderr_line =
      end->first_line.empty() ? std::string() : ": " + escaped(end->first_line);
  switch (end->what) {
    case run_end::how::exited:
      if (end->code == 0) return std::nullopt;
      return "Event hook failed: " + who + " exit " + std::to_string(end->code) + stderr_line;
    case run_end::how::signalled:
      return "Event hook failed: " + who + " signal " + std::to_string(end->code) + stderr_line;
    case run_end::how::timed_out: return "Event hook timed out: " + who;
    case run_end::how::cancelled: return std::nullopt;
  }
  return std::nullopt;
}

// worker_ is declared last, so the members that work() uses exist before the thread starts.
event_hook::event_hook(std::string program, std::string network, hook_runner run,
                       std::chrono::milliseconds limit)
    : program_(std::move(program)),
      network_(std::move(network)),
      run_(std::move(run)),
      limit_(limit),
      worker_([this] { work(); }) {}

event_hook::~event_hook() {
  {
    // Setting stop_ under the lock keeps the worker from missing the wake-up between testing the
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cancel_ = true;
  ready_.notify_all();
  worker_.join();
}

void event_hook::push(happening h) {
  {
    std::lock_guard lock(mutex_);
    queue_.push(std::move(h));
  }
  ready_.notify_all();
}

std::vector<std::string> event_hook::lines() {
  std::lock_guard lock(mutex_);
  if (auto dropped = queue_.dropped_line()) lines_.push_back(std::move(*dropped));
  return std::exchange(lines_, {});
}

void event_hook::work() {
  for (;;) {
    std::optional<happening> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stop_ || queue_.size() > 0; });
      if (stop_) return;
      next = queue_.take();
    }
    // No lock is held during a run, so push and lines don't wait for the program.
    auto end = run_(program_, hook_environment(*next, network_), hook_json(*next, network_), limit_,
                    cancel_);
    if (auto line = hook_line(program_, end)) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(*line));
    }
  }
}

}  // namespace quorvel
