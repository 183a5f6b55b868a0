#include <gtest/gtest.h>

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

TEST(slots, never_wait_and_come_back) {
  slots s(2);
  EXPECT_TRUE(s.try_take());
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  s.give_back();
  EXPECT_TRUE(s.try_take());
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
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    return "name-of-" + ip;
  }
};

// Results as the loop's queue holds them.
struct result_queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<result> items;

  void put(result r) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(r));
    arrived.notify_all();
  }
  std::optional<result> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, wait, [&] { return !items.empty(); })) return std::nullopt;
    result r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

TEST(workers, a_lookup_keeps_its_slot_until_the_resolver_returns) {
  auto names = std::make_shared<held_resolver>();
  auto queue = std::make_shared<result_queue>();
  monitor m = network_of(6);
  {
    workers w([queue](result r) { queue->put(std::move(r)); }, "127.0.0.1",
              [names](const std::string& ip) { return (*names)(ip); }, 50ms);
    std::vector<device*> all;
    for (auto& [ip, d] : m.Devices)
      all.push_back(&d);
    size_t started = 0;
    for (device* d : all)
      started += w.lookup(*d);
    EXPECT_EQ(started, 2u);
    // Well past the limit, the resolver still has not answered: nothing comes back, no slot
    // comes free, and no third call starts.
    EXPECT_FALSE(queue->take(300ms)) << "no result before the resolver returns";
    EXPECT_FALSE(w.lookup(*all[2]));
    {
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
      w.finished(*r);
    }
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
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.takes) << "returns with the call";
  }
}

}  // namespace
}  // namespace quorvel
