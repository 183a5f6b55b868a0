#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "session/crew.hpp"
#include "session/job_crew.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(crew, workers_live_on_and_keep_what_they_built) {
  struct {
    size_t size, in_flight, jobs;
  } cases[] = {{1, 1, 20}, {3, 3, 60}, {8, 8, 400}, {8, 2, 100}};
  // What one case's threads record. Shared with them: a thread the crew started but that found
  // no job may begin only after its case has ended, and must not count into the next one.
  struct record {
    std::mutex mutex;
    std::condition_variable done_signal;
    std::map<std::thread::id, int> owner;  // the worker each thread ran its jobs with
    std::atomic<int> built{0}, running{0}, most{0};
    size_t done = 0, wrong = 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " workers, " + std::to_string(c.in_flight) +
                 " jobs in flight");
    auto r = std::make_shared<record>();
    {
      crew<int> team(c.size, [r] {
        int mine = ++r->built;
        return [r, mine](const int&) {
          int now = ++r->running;
          for (int seen = r->most; now > seen && !r->most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --r->running;
          std::lock_guard lock(r->mutex);
          r->wrong += r->owner.try_emplace(std::this_thread::get_id(), mine).first->second != mine;
          ++r->done;
          r->done_signal.notify_all();
        };
      });
      for (size_t i = 0; i < c.jobs; ++i) {
        std::unique_lock lock(r->mutex);
        // The caller's slots: a new job only while fewer than `in_flight` are unfinished.
        ASSERT_TRUE(r->done_signal.wait_for(lock, 5s, [&] { return i - r->done < c.in_flight; }));
        lock.unlock();
        ASSERT_TRUE(team.start(int(i)));
      }
      std::unique_lock lock(r->mutex);
      ASSERT_TRUE(r->done_signal.wait_for(lock, 5s, [&] { return r->done == c.jobs; }));
      EXPECT_LE(team.threads(), c.size);
    }
    std::lock_guard lock(r->mutex);
    EXPECT_LE(size_t(r->built), c.size) << "one worker built per thread, not per job";
    EXPECT_LE(r->owner.size(), c.size);
    EXPECT_LE(size_t(r->most), c.in_flight);
    EXPECT_EQ(r->wrong, 0u) << "a thread keeps the worker it built";
  }
}

TEST(crew, jobs_in_flight_run_side_by_side) {
  std::latch all_started(4);
  std::atomic<int> finished{0};
  crew<int> team(4, [&] {
    return [&](const int&) {
      all_started.count_down();
      all_started.wait();  // only returns when all four run at once
      ++finished;
    };
  });
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(team.start(i));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (finished < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 4);
}

// Runs `hold` with a job that waits until released, ends it while the job still waits, and
// checks that the end did not wait for the job (it cannot end before the release) and that the
// abandoned job still finishes afterwards.
template <class Hold>
void left_while_a_job_runs(Hold hold) {
  auto release = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  hold(
      [=] {
        started->count_down();
        release->wait();
        *ended = true;
      },
      [=] { started->wait(); });
  EXPECT_FALSE(*ended) << "the end waited for the job";
  release->count_down();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!*ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*ended) << "the abandoned job still finishes";
}

TEST(crew, is_left_at_once_while_a_job_still_runs) {
  left_while_a_job_runs([](std::function<void()> job, std::function<void()> wait_started) {
    crew<int> team(2, [=] { return [=](const int&) { job(); }; });
    ASSERT_TRUE(team.start(1));
    wait_started();
  });
}

TEST(job_crew, is_left_at_once_while_a_job_still_runs_and_the_job_still_finishes) {
  left_while_a_job_runs([](std::function<void()> job, std::function<void()> wait_started) {
    job_crew crew;
    ASSERT_TRUE(crew.run([] {}));
    ASSERT_TRUE(crew.run(job));
    wait_started();
  });
}

TEST(job_crew, a_finished_jobs_thread_is_joined_at_the_next_start) {
  job_crew crew;
  std::latch ran(1);
  ASSERT_TRUE(crew.run([&] { ran.count_down(); }));
  ran.wait();
  // Its thread has still to mark the job done: each start joins the ones that have, and an
  // empty job is done in far less than ten seconds.
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(crew.run([] {}));
    if (crew.kept() == 1) break;
  }
  EXPECT_EQ(crew.kept(), 1u) << "finished threads are kept";
}

TEST(job_crew, a_thread_that_cannot_start_is_an_error_and_drops_the_job) {
  bool ran = false;
  job_crew crew([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto started = crew.run([&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "start a thread: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(crew.kept(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel
