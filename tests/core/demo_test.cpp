#include <gtest/gtest.h>

#include "core/demo.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

TEST(demo, data_set) {
  monitor m;
  m.demo = true;
  load_demo(m, k_start);
  ASSERT_EQ(m.Devices.size(), 8u);
  ASSERT_EQ(m.events.size(), 8u);
  const std::int64_t last[] = {0, 24, 17, 10, 3, 27, 20, 13};
  int i = 0;
  for (device* d : m.rows()) {
    SCOPED_TRACE(d->Name);
    EXPECT_EQ(d->status, health::ok);
    EXPECT_EQ(d->samples.size(), 56u);
    EXPECT_EQ(d->samples.back(), last[i]);
    EXPECT_EQ(d->since, k_start.steady - 56s);
    EXPECT_EQ(d->Link, i % 2 ? "Wi-Fi" : "Ethernet");
    EXPECT_EQ(d->Label, d->Name);
    ++i;
  }
  EXPECT_EQ(m.rows().front()->Name, "Gateway");
  // Two departments of the show, and two hosts in none.
  std::vector<std::string> groups;
  for (const auto& [ip, d] : m.Devices)
    groups.push_back(d.Group);
  EXPECT_EQ(groups, (std::vector<std::string>{"", "Audio", "Video", "Video", "Video", "", "Audio",
                                              "Audio"}));
  m.stars = true;
  ASSERT_EQ(m.rows().size(), 2u);
  EXPECT_EQ(m.rows()[0]->Name, "FOH-console");
  EXPECT_EQ(m.rows()[1]->Name, "Encoder");
  EXPECT_FALSE(m.net.allowed("192.168.1.20"));
}

}  // namespace
}  // namespace quorvel
