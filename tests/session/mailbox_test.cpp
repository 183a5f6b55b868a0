/*
 * Pins down a bounded mailbox of int and string messages: room is counted per kind, while messages
 * come out in one order across the kinds. offer returns false when its kind is full, send waits
 * until a receiver makes room or the box is closed, and receive_until gives up at its deadline.
 * Cases that block run the sender on a second thread, joined before the test ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "session/mailbox.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using test_box = mailbox<int, std::string>;

TEST(mailbox, capacity_per_kind_and_order_across_kinds) {
  test_box b({1, 2});
  EXPECT_TRUE(b.offer(1));
  EXPECT_FALSE(b.offer(2)) << "a pending value of a kind with room for one drops the next";
  EXPECT_TRUE(b.offer(std::string("a")));
  EXPECT_TRUE(b.offer(std::string("b")));
  EXPECT_FALSE(b.offer(std::string("c")));
  EXPECT_EQ(std::get<int>(b.receive()), 1);
  EXPECT_TRUE(b.offer(3));
  EXPECT_EQ(std::get<std::string>(b.receive()), "a");
  EXPECT_EQ(std::get<std::string>(b.receive()), "b");
  EXPECT_EQ(std::get<int>(b.receive()), 3);
}

TEST(mailbox, full_sender_waits_and_close_releases_it) {
  auto b = std::make_shared<test_box>(std::array<size_t, 2>{1, 1});
  ASSERT_TRUE(b->send(1));
  std::atomic<int> outcome{-1};
  std::thread late([&] { outcome = b->send(2) ? 1 : 0; });
  // A slow thread start cannot fail the test: outcome stays -1 until send returns, and a send
  // begun after close returns false too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, -1) << "the sender waits for room";
  b->close();
  late.join();
  EXPECT_EQ(outcome, 0) << "closing drops what waiting senders hold";
  EXPECT_FALSE(b->send(3));
  // Closing refuses new messages but keeps what was already accepted.
  EXPECT_EQ(std::get<int>(b->receive()), 1);
}

TEST(mailbox, receiver_frees_room_for_a_waiting_sender) {
  auto b = std::make_shared<test_box>(std::array<size_t, 2>{1, 1});
  ASSERT_TRUE(b->send(1));
  std::thread late([&] { EXPECT_TRUE(b->send(2)); });
  EXPECT_EQ(std::get<int>(b->receive()), 1);
  // The second send may not have got in yet, in which case this receive waits for it.
  EXPECT_EQ(std::get<int>(b->receive()), 2);
  late.join();
}

TEST(mailbox, receive_until_takes_a_message_or_gives_up_at_the_deadline) {
  test_box b({1, 1});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.receive_until(start + 30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "not before the deadline";
  ASSERT_TRUE(b.offer(1));
  auto past = b.receive_until(start);
  ASSERT_TRUE(past.has_value()) << "a waiting message is taken even past the deadline";
  EXPECT_EQ(std::get<int>(*past), 1);
  EXPECT_TRUE(b.offer(2)) << "taking it made room for its kind";
  EXPECT_EQ(std::get<int>(b.receive()), 2);
  // A message sent while it waits ends the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    b.send(std::string("late"));
  });
  // Only an upper bound for a lost wake-up; normally the wait ends after about 20 ms.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto got = b.receive_until(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "woken by the send, not the deadline";
  late.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<std::string>(*got), "late");
}

}  // namespace
}  // namespace quorvel
