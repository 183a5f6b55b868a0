/*
 * Checks that background jobs are capped at a fixed number while the thread that starts them is
 * refused, not blocked, when the cap is reached. The tests play the loop's part: they start jobs,
 * take outcomes from a locked queue and, for lookups, report each result back so that its slot
 * comes free. Gates and a held resolver keep jobs running for as long as a test needs, which makes
 * the full state certain instead of a matter of timing. Queues, gates and counters are held by
 * shared pointers, because a job may still use them after the crew that started it is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "services/discovery.hpp"
#include "session/workers.hpp"
#include "support/monitors.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

monitor network_of(int hosts) {
  return test::network_of(hosts, k_start);
}

// With two slots the third take returns false at once, and one give_back makes room for another
// take.
TEST(slots, never_wait_and_come_back) {
  slots s(2);
  EXPECT_TRUE(s.try_take());
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  s.give_back();
  EXPECT_TRUE(s.try_take());
}

// Holds every caller until the test opens it, counting those inside.
struct held_gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  int inside = 0;

  void pass() {
    std::unique_lock lock(mutex);
    // Counted before the wait and never taken back, so wait_for_inside(2) means that two callers
    // have reached the gate.
    ++inside;
    changed.notify_all();
    // Waits without a limit: a test that lets callers in must also call open. Once open, the gate
    // stays open for later callers.
    changed.wait(lock, [&] { return opened; });
  }
  void wait_for_inside(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside >= n; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
};

// Outcomes or results as the loop's queue holds them, taken one at a time.
template <class Item>
struct taken_queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Item> items;

  void put(Item r) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(r));
    arrived.notify_all();
  }
  // Gives none when the time runs out. Tests use a short wait to show that nothing arrives and a
  // long one where an outcome must come.
  std::optional<Item> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, wait, [&] { return !items.empty(); })) return std::nullopt;
    Item r = std::move(items.front());
    items.pop_front();
    return r;
  }
};
using outcome_queue = taken_queue<int>;
using result_queue = taken_queue<result>;

TEST(lanes, every_job_runs_once_with_at_most_size_in_flight) {
  constexpr int k_jobs = 20'000;
  constexpr size_t k_size = 8;
  auto queue = std::make_shared<outcome_queue>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  lanes<int, int> crew(
      k_size,
      [inside, most] {
        return [inside, most](const int& n) {
          int now = ++*inside;
          // Raises most to now unless it is already as high. A failed exchange reloads seen: with
          // now 5 and most 3, another thread may store 6 first; seen then becomes 6 and the loop
          // ends without lowering it.
          for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
          }
          // Gives up the processor in every seventh job, to vary how the lanes overlap.
          if (n % 7 == 0) std::this_thread::yield();
          --*inside;
          return n;
        };
      },
      [queue](int n) { queue->put(n); });
  // One counter for each job number, so a lost job shows as 0 and a repeated one as 2.
  std::vector<int> runs(k_jobs, 0);
  int next = 0;
  size_t outstanding = 0;
  while (next < k_jobs || outstanding) {
    // As the loop does: start while a slot is free, then take one outcome.
    while (next < k_jobs && outstanding < k_size) {
      // An outcome that can be taken must mean that its lane is ready again. If a lane delivered
      // first and became idle later, this start could be refused with only seven outcomes
      // outstanding.
      ASSERT_TRUE(crew.start(next)) << "a lane is idle while fewer than size outcomes are untaken";
      ++next;
      ++outstanding;
    }
    auto n = queue->take(10s);
    ASSERT_TRUE(n) << "every started job ends in its outcome (started " << next << ")";
    ++runs[size_t(*n)];
    --outstanding;
  }
  for (int i = 0; i < k_jobs; ++i)
    ASSERT_EQ(runs[size_t(i)], 1) << "job " << i;
  EXPECT_LE(crew.threads(), k_size);
  EXPECT_LE(most->load(), int(k_size));
  EXPECT_FALSE(queue->take(50ms)) << "nothing runs twice";
}

TEST(lanes, a_full_crew_refuses_and_a_busy_job_finishes_after_the_end) {
  auto queue = std::make_shared<outcome_queue>();
  auto gate = std::make_shared<held_gate>();
  {
    lanes<int, int> crew(
        2, [gate] { return [gate](const int& n) { gate->pass(); return n; }; },
        [queue](int n) { queue->put(n); });
    EXPECT_TRUE(crew.start(1));
    EXPECT_TRUE(crew.start(2));
    EXPECT_FALSE(crew.start(3)) << "no idle lane: the job is refused";
    // Makes sure both jobs are running, not just accepted, when the crew is destroyed at the end
    // of this block. The destructor must not wait for them, since the gate opens only afterwards.
    gate->wait_for_inside(2);
  }
  EXPECT_FALSE(queue->take(100ms)) << "the busy jobs are still held";
  gate->open();
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    auto n = queue->take(5s);
    ASSERT_TRUE(n) << "a job that was running when the crew ended still delivers";
    got.push_back(*n);
  }
  // The two lanes may finish in either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A resolver that answers only when the test lets it, counting the calls it is in.
struct held_resolver {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int calls = 0, inside = 0, most = 0;

  std::string operator()(const std::string& ip) {
    std::unique_lock lock(mutex);
    ++calls;
    // Tracks the highest number of calls that were inside at the same time.
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    return "name-of-" + ip;
  }
};

TEST(workers, a_lookup_keeps_its_slot_until_the_resolver_returns) {
  auto names = std::make_shared<held_resolver>();
  auto queue = std::make_shared<result_queue>();
  monitor m = network_of(6);
  {
    // The resolver is wrapped in a function that holds the shared pointer, since held_resolver has
    // a mutex and cannot be copied. The limit for an answer is 50 ms.
    workers w([queue](result r) { queue->put(std::move(r)); }, "127.0.0.1",
              [names](const std::string& ip) { return (*names)(ip); }, 50ms);
    std::vector<device*> all;
    for (auto& [ip, d] : m.Devices)
      all.push_back(&d);
    size_t started = 0;
    for (device* d : all)
      started += w.lookup(*d);
    // Six devices ask, but only two lookups may run at once; the other four are refused.
    EXPECT_EQ(started, 2u);
    // Well past the limit, the resolver still has not answered: nothing comes back, no slot
    // comes free, and no third call starts.
    EXPECT_FALSE(queue->take(300ms)) << "no result before the resolver returns";
    EXPECT_FALSE(w.lookup(*all[2]));
    {
      // The inner block releases the mutex before results are awaited. The resolver calls need it
      // to return, so holding it any longer would block them.
      std::lock_guard lock(names->mutex);
      EXPECT_EQ(names->calls, 2);
      EXPECT_EQ(names->inside, 2);
      names->open = true;
      names->changed.notify_all();
    }
    for (int i = 0; i < 2; ++i) {
      auto r = queue->take(5s);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->dns);
      EXPECT_EQ(r->name, "") << "an answer after the limit is not used";
      // Gives the slot back. The arrival of the result alone does not free it.
      w.finished(*r);
    }
    // The resolver is open by now, so this third call answers at once, within the limit.
    EXPECT_TRUE(w.lookup(*all[2])) << "a slot is free once the loop took the result";
    auto r = queue->take(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "name-of-" + all[2]->IP) << "an answer within the limit is used";
    EXPECT_LE(names->most, 2);
  }
}

TEST(resolve, waits_for_the_resolver_and_uses_only_a_timely_answer) {
  struct {
    const char* name;
    std::chrono::milliseconds takes, limit;
    const char* expected;
  } cases[] = {
      {"in time", 0ms, 100ms, "cam.local"},
      {"late", 150ms, 50ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    std::string name = resolve("10.0.0.5", c.limit, [&](const std::string& ip) {
      EXPECT_EQ(ip, "10.0.0.5");
      std::this_thread::sleep_for(c.takes);
      return std::string("cam.local");
    });
    EXPECT_EQ(name, c.expected);
    // In the late case the limit is 50 ms but the call takes 150 ms: resolve still returns only
    // after the full 150 ms, with an empty name.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.takes) << "returns with the call";
  }
}

}  // namespace
}  // namespace quorvel
