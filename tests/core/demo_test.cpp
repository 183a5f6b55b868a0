/*
 * Loads the demo show into a fresh monitor at a fixed moment and checks the resulting device
 * records, row views and events. One test covers the eight answering devices and the favourites
 * view, the other the single device that stays missing. Both set demo before calling load_demo.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/demo.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

TEST(demo, data_set) {
  monitor m;
  m.demo = true;
  load_demo(m, k_start);
  ASSERT_EQ(m.Devices.size(), 9u);
  ASSERT_EQ(m.events.size(), 9u);
  // Newest sample per row, each 7 less than the one before modulo 31: 0 - 7 gives 24, and 3 - 7
  // gives 27.
  const std::int64_t last[] = {0, 24, 17, 10, 3, 27, 20, 13};
  std::vector<device*> rows = m.rows();
  // Stops before the ninth row, the missing device, which has neither replies nor a clean time.
  for (int i = 0; i < 8; ++i) {
    const device* d = rows[size_t(i)];
    SCOPED_TRACE(d->Name);
    EXPECT_EQ(d->status, health::ok);
    EXPECT_EQ(d->samples.size(), 56u);
    EXPECT_EQ(d->samples.back(), last[i]);
    EXPECT_EQ(d->since, k_start.steady - 56s);
    EXPECT_EQ(d->Link, i % 2 ? "Wi-Fi" : "Ethernet");
    EXPECT_EQ(d->Label, d->Name);
    EXPECT_FALSE(d->Expected);
  }
  EXPECT_EQ(rows.front()->Name, "Gateway");
  // Two departments of the show, and two hosts in none.
  std::vector<std::string> groups;
  for (const auto& [ip, d] : m.Devices)
    groups.push_back(d.Group);
  EXPECT_EQ(groups, (std::vector<std::string>{"", "Audio", "Video", "Video", "Video", "", "Audio",
                                              "Audio", "Audio"}));
  m.stars = true;
  ASSERT_EQ(m.rows().size(), 2u);
  EXPECT_EQ(m.rows()[0]->Name, "FOH-console");
  EXPECT_EQ(m.rows()[1]->Name, "Encoder");
  EXPECT_FALSE(m.net.allowed("192.168.1.20"));
}

TEST(demo, the_shows_stagebox_is_missing_from_the_start) {
  monitor m;
  m.demo = true;
  load_demo(m, k_start);
  const device& d = m.Devices.at(k_demo_missing);
  EXPECT_EQ(m.rows().back(), &d);
  EXPECT_EQ(d.IP, "192.168.1.28");
  EXPECT_EQ(d.MAC, "00:1b:63:00:01:08");
  EXPECT_EQ(d.Label, "Stagebox-L");
  EXPECT_EQ(d.Name, "") << "no reverse lookup ever answered for it";
  EXPECT_EQ(d.Group, "Audio");
  EXPECT_EQ(d.Link, "Unknown");
  EXPECT_TRUE(d.Expected);
  EXPECT_FALSE(d.Answered);
  EXPECT_FALSE(d.VIP);
  EXPECT_EQ(d.state(), "Missing");
  EXPECT_TRUE(d.issue());
  EXPECT_EQ(std::vector<std::int64_t>(d.samples.begin(), d.samples.end()),
            std::vector<std::int64_t>(56, -1));
  // A full window of 56 misses still gives no loss figure, because the device has not answered
  // even once.
  EXPECT_EQ(d.metrics(), (std::pair<std::string, std::string>{"-", "-"}));
  EXPECT_EQ(m.events.back(), event_line("192.168.1.28 discovered 00:1b:63:00:01:08", k_start.wall));
  std::string shown;
  // The label is passed as the name here, since Name is empty.
  choose_alert(shown, d.IP, d.VIP, d.status, d.Label.str());
  EXPECT_EQ(shown, "Missing 192.168.1.28 Stagebox-L");
}

}  // namespace
}  // namespace quorvel
