#include <gtest/gtest.h>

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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, -1) << "the sender waits for room";
  b->close();
  late.join();
  EXPECT_EQ(outcome, 0) << "closing drops what waiting senders hold";
  EXPECT_FALSE(b->send(3));
  EXPECT_EQ(std::get<int>(b->receive()), 1);
}

TEST(mailbox, receiver_frees_room_for_a_waiting_sender) {
  auto b = std::make_shared<test_box>(std::array<size_t, 2>{1, 1});
  ASSERT_TRUE(b->send(1));
  std::thread late([&] { EXPECT_TRUE(b->send(2)); });
  EXPECT_EQ(std::get<int>(b->receive()), 1);
  EXPECT_EQ(std::get<int>(b->receive()), 2);
  late.join();
}

}  // namespace
}  // namespace quorvel
