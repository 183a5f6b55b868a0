/*
 * Checks what a show plan (label, group, VIP and expected) does to the devices of a monitor and to
 * what is displayed of them. Tests that need a monitor take one from on_network(), fill it with
 * add() or merge_show(), and then read it back through rows(), show_rows() or the counting
 * functions. Groups decide which view a device is in, and Expected decides whether one that never
 * answered is called missing or silent. Devices.at() throws for an unknown address, so add() has
 * to come before any plan field is set. The tests share no state but the constant start time.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/plan.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Time is passed in as a fixed pair of wall and steady clock, so the tests need not wait or read
// the real clock; a later moment is made by adding to this one.
const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

monitor on_network() {
  monitor m;
  m.net = network{"192.168.1.10", "eth0", "Ethernet", "", *parse_prefix("192.168.1.0/24"), 1};
  return m;
}

// What a show file row sets on a device.
std::tuple<std::string, std::string, std::string, bool, bool> plan_of(const device& d) {
  // One tuple lets a single EXPECT_EQ compare all five fields; expected values must keep this
  // order, since Label and Group could be swapped without a compile error.
  return {d.MAC, d.Label, d.Group, d.VIP, d.Expected};
}

device grouped(std::string group) {
  device d;
  d.Group = std::move(group);
  return d;
}

TEST(plan, group_view_cycle) {
  std::map<std::string, device> devices{{"a", grouped("video")},
                                        {"b", grouped("Audio")},
                                        {"c", grouped("")},
                                        {"d", grouped("Lights")},
                                        {"e", grouped("Audio")}};
  // All, then each group once in name order whatever the letter case, then No group, then All.
  std::vector<std::string> seen;
  std::string view;
  // The cycle has five stops: three groups, No group and All, which is the empty string. The sixth
  // step shows that it starts over.
  for (int i = 0; i < 6; ++i) {
    view = next_view(devices, view);
    seen.push_back(view);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Audio", "Lights", "video", "No group", "", "Audio"}));
  // A view whose group is gone goes on with the next group after it.
  EXPECT_EQ(next_view(devices, "Desks"), "Lights");
  // With no devices there are no groups to visit, so the step from All leads straight to No group.
  EXPECT_EQ(next_view({}, ""), "No group");
  EXPECT_EQ(view_name(""), "All");
  EXPECT_EQ(view_name("Audio"), "Audio");
}

TEST(plan, views_keep_their_devices) {
  // The empty view shows every device, No group only those with an empty group, and any other view
  // needs the exact group name, letter case included.
  struct case_ {
    const char* view;
    const char* group;
    bool shown;
  };
  const case_ cases[] = {{"", "", true},
                         {"", "Audio", true},
                         {"Audio", "Audio", true},
                         {"Audio", "audio", false},
                         {"Audio", "", false},
                         {"No group", "", true},
                         {"No group", "Audio", false}};
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string(c.view) + "/" + c.group);
    EXPECT_EQ(in_view(grouped(c.group), c.view), c.shown);
  }
  monitor m = on_network();
  m.add("192.168.1.20", "", k_start);
  m.add("192.168.1.21", "", k_start);
  m.Devices.at("192.168.1.21").Group = "Audio";
  m.View = "Audio";
  // The size is asserted first because the next line reads element 0, which must not happen on an
  // empty list.
  ASSERT_EQ(m.rows().size(), 1u);
  EXPECT_EQ(m.rows()[0]->IP, "192.168.1.21");
}

TEST(plan, host_name_prefers_the_label) {
  device d;
  EXPECT_EQ(host_name(d), "");
  d.Name = "sb-l.stage.lan";
  EXPECT_EQ(host_name(d), "sb-l.stage.lan");
  d.Label = "Stagebox-L";
  EXPECT_EQ(host_name(d), "Stagebox-L");
}

// A result of -1 is a probe without an answer and 5 is an answer. Expected matters only as long as
// the device has never answered: the same miss then gives missing instead of silent. After one
// answer a miss gives loss, although Expected is still set.
TEST(plan, missing_instead_of_silent) {
  device d;
  d.Expected = true;
  d.record(-1, k_start.steady);
  EXPECT_EQ(d.status, health::missing);
  EXPECT_EQ(d.state(), "Missing");
  EXPECT_TRUE(d.issue());
  // Once it answered it goes Loss and Down as any other device.
  d.record(5, k_start.steady);
  d.record(-1, k_start.steady);
  EXPECT_EQ(d.status, health::loss);
  // The key turns the word of a device that never answered at once, both ways.
  device never;
  never.record(-1, k_start.steady);
  ASSERT_EQ(never.status, health::silent);
  toggle_expected(never);
  EXPECT_TRUE(never.Expected);
  EXPECT_EQ(never.status, health::missing);
  toggle_expected(never);
  EXPECT_EQ(never.status, health::silent);
  // A device not probed yet has no health to reword, so setting Expected leaves it at none.
  device waiting;
  toggle_expected(waiting);
  EXPECT_EQ(waiting.status, health::none);
  std::string shown;
  choose_alert(shown, "192.168.1.40", false, health::missing, "Stagebox-L");
  EXPECT_EQ(shown, "Missing 192.168.1.40 Stagebox-L");
  // Emptied so that the second call starts fresh and its text cannot be a leftover of the first.
  // Without a name the text ends at the address, with no trailing space.
  shown.clear();
  choose_alert(shown, "192.168.1.40", false, health::missing);
  EXPECT_EQ(shown, "Missing 192.168.1.40");
}

TEST(plan, merge_adds_updates_and_skips) {
  monitor m = on_network();
  m.add("192.168.1.20", "", k_start);
  m.add("192.168.1.21", "00:1b:63:00:00:21", k_start);
  m.Devices.at("192.168.1.21").Name = "dsp.lan";
  // add() leaves events and the dirty mark behind; both are reset so that the checks below see
  // only what the merge did.
  m.events.clear();
  m.dirty = false;
  // In order: a known device without a MAC, a known one with another MAC, a new one, an address
  // outside the range, and the monitor's own address. That makes 1 added, 2 updated and 2 skipped.
  const std::vector<show_row> rows = {
      {"192.168.1.20", "00:1b:63:00:00:20", "Desk", "Audio", true, true, 2},
      {"192.168.1.21", "00:0e:58:00:00:99", "DSP", "", false, false, 3},
      {"192.168.1.40", "", "Stagebox-L", "Audio", false, true, 4},
      {"10.0.0.5", "", "Other", "", false, true, 5},
      {"192.168.1.10", "", "Me", "", false, true, 6},
  };
  merged done = merge_show(m, rows, nullptr, k_start);
  EXPECT_EQ(done.added, 1u);
  EXPECT_EQ(done.updated, 2u);
  EXPECT_EQ(done.skipped, 2u);
  EXPECT_TRUE(m.dirty);
  ASSERT_EQ(m.Devices.size(), 3u);
  EXPECT_EQ(plan_of(m.Devices.at("192.168.1.20")),
            std::tuple("00:1b:63:00:00:20", "Desk", "Audio", true, true));
  // A known MAC is what the network said: the show does not overwrite it.
  EXPECT_EQ(m.Devices.at("192.168.1.21").MAC, "00:1b:63:00:00:21");
  EXPECT_EQ(m.Devices.at("192.168.1.21").Name, "dsp.lan");
  EXPECT_EQ(m.Devices.at("192.168.1.40").Label, "Stagebox-L");
  // Only the new device is announced; the two updates make no event.
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_NE(m.events[0].find("192.168.1.40 discovered "), std::string::npos);
  // With a -devices list, only its addresses are taken.
  monitor listed = on_network();
  std::set<std::string> only{"192.168.1.20"};
  done = merge_show(listed, rows, &only, k_start);
  EXPECT_EQ(done.added, 1u);
  EXPECT_EQ(done.skipped, 4u);
  EXPECT_EQ(listed.Devices.size(), 1u);
}

TEST(plan, a_swapped_device_keeps_the_plan) {
  monitor m = on_network();
  m.add("192.168.1.40", "00:1b:63:00:00:01", k_start);
  device& d = m.Devices.at("192.168.1.40");
  d.Label = "Stagebox-L";
  d.Group = "Audio";
  d.Expected = true;
  d.Star = true;
  // Another MAC at the same address means another device. Label, group and Expected belong to the
  // place and carry over, while the star belonged to the old device and is dropped.
  m.add("192.168.1.40", "00:0e:58:00:00:02", k_start + 5s);
  // Looked up again instead of using d, since the second add() may have put a new device in its
  // place.
  const device& now = m.Devices.at("192.168.1.40");
  EXPECT_EQ(plan_of(now), std::tuple("00:0e:58:00:00:02", "Stagebox-L", "Audio", false, true));
  EXPECT_FALSE(now.Star);
}

TEST(plan, show_rows_and_unknown_devices) {
  monitor m = on_network();
  m.add("192.168.1.20", "00:1b:63:00:00:20", k_start);
  m.add("192.168.1.21", "00:1b:63:00:00:21", k_start);
  m.add("192.168.1.22", "", k_start);
  EXPECT_FALSE(has_show(m));
  EXPECT_EQ(unknown_count(m), 0u);
  m.Devices.at("192.168.1.20").Label = "Desk";
  EXPECT_FALSE(has_show(m));
  m.Devices.at("192.168.1.20").Expected = true;
  EXPECT_TRUE(has_show(m));
  EXPECT_EQ(unknown_count(m), 2u);
  EXPECT_TRUE(in_show(m, "00:1b:63:00:00:20"));
  EXPECT_FALSE(in_show(m, "00:1b:63:00:00:21"));
  EXPECT_FALSE(in_show(m, ""));
  m.Devices.at("192.168.1.21").Group = "Video";
  EXPECT_EQ(unknown_count(m), 1u);
  auto rows = show_rows(m);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (show_row{"192.168.1.20", "00:1b:63:00:00:20", "Desk", "", false, true, 0}));
  EXPECT_EQ(rows[1], (show_row{"192.168.1.21", "00:1b:63:00:00:21", "", "Video", false, false, 0}));
  // Unknown devices are exported too, with their plan fields empty.
  EXPECT_EQ(rows[2], (show_row{"192.168.1.22", "", "", "", false, false, 0}));
}

}  // namespace
}  // namespace quorvel
