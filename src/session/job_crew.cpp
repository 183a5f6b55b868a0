#include "session/job_crew.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel {

job_crew::job_crew(thread_start start) : start_(std::move(start)) {}

// A job still running at the end of the session is left to finish on its own: it holds only
// copies and the mailbox, which drops what it sends once closed, so quitting never waits for a
// fetch.
job_crew::~job_crew() {
  join_finished();
  for (kept_thread& t : threads_)
    if (t.thread.joinable()) t.thread.detach();
}

std::thread job_crew::default_start(std::function<void()> f) {
  return std::thread(std::move(f));
}

expected<void> job_crew::run(std::function<void()> job) {
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = start_([job = std::move(job), done] {
      job();
      done->store(true);
    });
    threads_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    return fail("start a thread: " + e.code().message());
  }
  return {};
}

// A finished job's thread has at most its last instructions left: joining it does not wait.
void job_crew::join_finished() {
  auto finished = std::stable_partition(threads_.begin(), threads_.end(),
                                        [](const kept_thread& t) { return !t.done->load(); });
  for (auto it = finished; it != threads_.end(); ++it)
    if (it->thread.joinable()) it->thread.join();
  threads_.erase(finished, threads_.end());
}

}  // namespace quorvel
