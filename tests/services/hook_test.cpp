/*
 * Checks how event hooks are queued, run and reported, without starting a program. Queue and
 * wording tests call hook_queue and hook_line directly. The event_hook tests plug in held_runner,
 * whose runs block until released or cancelled, so events pile up behind a run the test controls.
 * Each finished run leaves its IP and input under a mutex for the test thread to compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "services/hook.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

happening numbered(int i) {
  happening h{event_kind::discovered, "10.0.0." + std::to_string(i)};
  return h;
}

TEST(hook_queue, keeps_the_newest_hundred_and_tells_the_drops_once_the_queue_runs_empty) {
  hook_queue q;
  // With room for 100, pushing 0 to 499 leaves 400 to 499 waiting and counts 400 drops.
  for (int i = 0; i < 500; ++i)
    q.push(numbered(i));
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.dropped_line(), std::nullopt) << "the episode goes on while events wait";
  EXPECT_EQ(q.take()->IP, "10.0.0.400") << "the oldest were dropped";
  // One take above and 98 here leave a single event, so the drop line must still be held back.
  for (int i = 0; i < 98; ++i)
    q.take();
  EXPECT_EQ(q.dropped_line(), std::nullopt);
  EXPECT_EQ(q.take()->IP, "10.0.0.499");
  EXPECT_EQ(q.dropped_line(), "Event hook: 400 events dropped");
  EXPECT_EQ(q.dropped_line(), std::nullopt) << "once per episode";
  EXPECT_EQ(q.take(), std::nullopt);
  // A queue that never overflowed tells nothing; the next episode counts from zero.
  q.push(numbered(1));
  q.take();
  EXPECT_EQ(q.dropped_line(), std::nullopt);
  // Three more than the queue holds: 0, 1 and 2 go, and the count is 3 rather than 403.
  for (int i = 0; i < 103; ++i)
    q.push(numbered(i));
  while (q.take()) {
  }
  EXPECT_EQ(q.dropped_line(), "Event hook: 3 events dropped");
}

TEST(hook_line, words_each_end_of_a_run) {
  struct {
    const char* name;
    expected<run_end> end;
    std::optional<std::string> line;
  } cases[] = {
      {"success", run_end{run_end::how::exited, 0, "ignored"}, std::nullopt},
      {"failure", run_end{run_end::how::exited, 3, ""}, "Event hook failed: /bin/page exit 3"},
      {"failure with its reason, escaped", run_end{run_end::how::exited, 1, "no\tro\x1b[2Jute"},
       "Event hook failed: /bin/page exit 1: no\\tro\\x1b[2Jute"},
      {"a signal", run_end{run_end::how::signalled, 9, ""},
       "Event hook failed: /bin/page signal 9"},
      {"the limit", run_end{run_end::how::timed_out, 0, "x"}, "Event hook timed out: /bin/page"},
      {"the session's end", run_end{run_end::how::cancelled, 0, ""}, std::nullopt},
      {"not started", fail("start /bin/page: Permission denied"),
       "Event hook failed: start /bin/page: Permission denied"},
  };
  // Text given with a zero exit or a timeout must not show up in the line; a non-zero exit appends
  // it, with control characters escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hook_line("/bin/page", c.end), c.line);
  }
}

// A runner that holds every run until released, and records what it was given.
struct held_runner {
  std::mutex mutex;
  std::vector<std::string> ips;
  std::vector<std::string> inputs;
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, most{0};

  hook_runner runner() {
    return [this](const std::string&, const environment& env, std::string_view input,
                  std::chrono::milliseconds, const std::atomic<bool>& cancel) -> expected<run_end> {
      int now = ++running;
      most = std::max(most.load(), now);
      // Watching cancel as well as release lets a hook's destructor end a run that the test never
      // releases.
      while (!release && !cancel)
        std::this_thread::sleep_for(1ms);
      --running;
      std::lock_guard lock(mutex);
      ips.push_back(env[1].second);
      inputs.emplace_back(input);
      return run_end{cancel ? run_end::how::cancelled : run_end::how::exited, 0, ""};
    };
  }
  size_t runs() {
    std::lock_guard lock(mutex);
    return ips.size();
  }
};

TEST(event_hook, runs_one_at_a_time_in_order_and_never_holds_up_the_caller) {
  // Declared before the hook so that it is destroyed after it; the runner works through a pointer
  // to this object.
  held_runner r;
  event_hook hook("/hook", "10.0.0.0/24", r.runner());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i)
    hook.push(numbered(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "pushing waits for no run";
  r.release = true;
  for (int i = 0; i < 1000 && r.runs() < 100; ++i)
    std::this_thread::sleep_for(5ms);
  // Gives a possible 101st run time to finish before the runs are counted.
  std::this_thread::sleep_for(50ms);
  // The first run may have begun before the rest arrived; then the hundred after it waited.
  size_t runs = r.runs();
  EXPECT_GE(runs, 100u);
  EXPECT_LE(runs, 101u);
  EXPECT_EQ(r.most, 1);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.ips.back(), "10.0.0.499");
  EXPECT_TRUE(r.inputs.back().starts_with("{\"event\":\"discovered\",\"ip\":\"10.0.0.499\""));
  auto lines = hook.lines();
  ASSERT_EQ(lines.size(), 1u);
  // With 100 runs the line says 400, with 101 it says 399: each event was either run or dropped.
  EXPECT_EQ(lines[0], "Event hook: " + std::to_string(500 - runs) + " events dropped");
  EXPECT_TRUE(hook.lines().empty());
}

TEST(event_hook, its_end_cancels_the_run_in_progress) {
  held_runner r;
  auto start = std::chrono::steady_clock::now();
  {
    event_hook hook("/hook", "10.0.0.0/24", r.runner());
    hook.push(numbered(1));
    // Leaving the scope before the run has begun would not test cancelling it.
    for (int i = 0; i < 1000 && r.running == 0; ++i)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.runs(), 1u);
}

}  // namespace
}  // namespace quorvel
