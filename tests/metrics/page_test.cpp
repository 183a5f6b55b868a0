// The page, the snapshots and the option's address: the parts of the exporter that every
// build has, tested on both platforms.

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "metrics/exporter.hpp"
#include "metrics/page.hpp"
#include "support/metrics_fixture.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace testing_network;

// The lines of a page that start with `prefix`.
std::vector<std::string> lines(const std::string& page, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The sample lines of one metric (its name followed by a label set or a space).
std::vector<std::string> series(const std::string& page, const std::string& name) {
  // The character after the name keeps out longer names: for quorvel_devices, neither
  // quorvel_devices_unknown nor the # HELP and # TYPE lines match. Labelled samples come first in
  // the result, then bare ones, whatever their order in the page.
  auto a = lines(page, name + "{");
  auto b = lines(page, name + " ");
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixes the head of the page byte for byte: the order of the families, the help texts and a zero
// for each health word that no device has.
TEST(page, empty_monitor) {
  monitor m;
  // Rendering takes the time as an argument, so a fixed moment makes the whole page predictable.
  std::string page = render(take_snapshot(m), k_start.steady);
  std::string program = std::string(
                            "# HELP quorvel_build_info Version and source revision of the "
                            "program.\n"
                            "# TYPE quorvel_build_info gauge\n"
                            "quorvel_build_info{version=\"") +
                        config::version + "\",revision=\"" + config::revision +
                        "\"} 1\n"
                        "# HELP quorvel_adapter_info The monitored adapter: name, address and "
                        "range.\n"
                        "# TYPE quorvel_adapter_info gauge\n"
                        "quorvel_adapter_info{name=\"\",address=\"\",range=\"\"} 1\n"
                        "# HELP quorvel_checks_paused 1 while checks are paused because the "
                        "adapter changed or went away.\n"
                        "# TYPE quorvel_checks_paused gauge\n"
                        "quorvel_checks_paused 0\n"
                        "# HELP quorvel_devices Devices by health word.\n"
                        "# TYPE quorvel_devices gauge\n"
                        "quorvel_devices{health=\"OK\"} 0\n"
                        "quorvel_devices{health=\"Slow\"} 0\n"
                        "quorvel_devices{health=\"Loss\"} 0\n"
                        "quorvel_devices{health=\"Down\"} 0\n"
                        "quorvel_devices{health=\"Silent\"} 0\n"
                        "quorvel_devices{health=\"Error\"} 0\n"
                        "quorvel_devices{health=\"Missing\"} 0\n"
                        "quorvel_devices{health=\"Waiting\"} 0\n"
                        "# HELP quorvel_devices_unknown Devices the network's show does not "
                        "list; 0 while no device is expected.\n"
                        "# TYPE quorvel_devices_unknown gauge\n"
                        "quorvel_devices_unknown 0\n";
  ASSERT_TRUE(page.starts_with(program)) << page;
  // Every device family is still described, with no samples.
  std::string rest = page.substr(program.size());
  EXPECT_EQ(lines(rest, "quorvel_").size(), 0u) << rest;
  // Eleven device families remain after the head. A new family changes this count and the one
  // below together.
  EXPECT_EQ(lines(rest, "# TYPE ").size(), 11u) << rest;
  EXPECT_EQ(lines(rest, "# HELP ").size(), 11u) << rest;
}

// Each device gets the history of a different word: one reply is OK, a reply and then three misses
// is Down, a miss with no reply ever is Silent, and no probe at all is Waiting.
TEST(page, health_state_set_and_counts_by_word) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14"});
  auto& a = m.Devices["10.1.2.11"];
  a.record(12, k_start.steady);
  auto& b = m.Devices["10.1.2.12"];
  b.record(12, k_start.steady);
  for (int i = 0; i < 3; ++i)
    b.record(-1, k_start.steady);
  m.Devices["10.1.2.13"].record(-1, k_start.steady);
  std::string page = render(take_snapshot(m), k_start.steady);
  struct {
    const char* ip;
    const char* word;
  } cases[] = {{"10.1.2.11", "OK"},
               {"10.1.2.12", "Down"},
               {"10.1.2.13", "Silent"},
               {"10.1.2.14", "Waiting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::vector<std::string> expected;
    // Builds the whole set in the order of k_health_words: one line for each word, with 1 for the
    // device's own word and 0 for the rest. For .12 the 1 stands at Down.
    for (std::string_view w : k_health_words)
      expected.push_back("quorvel_device_health{ip=\"" + std::string(c.ip) + "\",health=\"" +
                         std::string(w) + "\"} " + (w == c.word ? "1" : "0"));
    EXPECT_EQ(lines(page, "quorvel_device_health{ip=\"" + std::string(c.ip) + "\""), expected);
  }
  EXPECT_EQ(series(page, "quorvel_devices"),
            (std::vector<std::string>{
                "quorvel_devices{health=\"OK\"} 1", "quorvel_devices{health=\"Slow\"} 0",
                "quorvel_devices{health=\"Loss\"} 0", "quorvel_devices{health=\"Down\"} 1",
                "quorvel_devices{health=\"Silent\"} 1", "quorvel_devices{health=\"Error\"} 0",
                "quorvel_devices{health=\"Missing\"} 0", "quorvel_devices{health=\"Waiting\"} 1"}));
  // Paused checks set every word to Waiting and raise the flag.
  m.offline = true;
  // The test sets the flag and the statuses itself, so it checks how a paused monitor is rendered,
  // not how it comes to be paused.
  for (auto& [ip, d] : m.Devices)
    d.status = health::waiting;
  page = render(take_snapshot(m), k_start.steady);
  EXPECT_EQ(series(page, "quorvel_checks_paused"),
            std::vector<std::string>{"quorvel_checks_paused 1"});
  EXPECT_EQ(lines(page, "quorvel_devices{health=\"Waiting\"}"),
            std::vector<std::string>{"quorvel_devices{health=\"Waiting\"} 4"});
}

TEST(page, label_values_are_escaped) {
  // A hex escape in a C++ string takes in all hex digits that follow, so the delete case is split
  // into two literals before its b.
  struct {
    const char* name;
    std::string raw;
    // The text as it stands between the quotes of the label. One character gives one space, not
    // one byte: the C1 controls, two bytes each in UTF-8, become a single space. Bytes that are
    // not valid UTF-8 become U+FFFD one by one, so x, ff, c3, y gives two of them.
    std::string shown;
  } cases[] = {
      {"plain", "camera-01", "camera-01"},
      {"quotes", "say \"hi\"", "say \\\"hi\\\""},
      {"backslashes", "C:\\share\\", "C:\\\\share\\\\"},
      {"line breaks", "two\nlines\n", "two\\nlines\\n"},
      // Other control characters are legal in label values, but raw they would steer the
      // terminal of whoever reads the page: each is a space, as on screen.
      {"tab and return", "a\tb\rc", "a b c"},
      {"escape sequences", "cam\x1b[2J\x1b]0;owned\x07", "cam [2J ]0;owned "},
      {"delete", "a\x7f" "b", "a b"},
      {"C1 controls", "a\u0085b\u009bc", "a b c"},
      {"bidi controls", "\u202egpj.exe\u202c \u2066x\u2069 \u200fy", " gpj.exe   x   y"},
      {"zero width and soft hyphen", "a\u200bb\u00adc", "a b c"},
      {"non-ASCII", "Bühne Süd – 日本", "Bühne Süd – 日本"},
      {"invalid UTF-8", "x\xff\xc3y", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"everything", "\\\"\n\xc3\xa9", "\\\\\\\"\\n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m = network_of({"10.1.2.11"});
    m.Devices["10.1.2.11"].Name = c.raw;
    m.net.Name = c.raw;
    std::string page = render(take_snapshot(m), k_start.steady);
    EXPECT_EQ(series(page, "quorvel_device_info"),
              std::vector<std::string>{"quorvel_device_info{ip=\"10.1.2.11\",name=\"" + c.shown +
                                       "\",mac=\"00:1b:63:00:00:05\",manufacturer=\"Apple, "
                                       "Inc.\",link=\"Unknown\",label=\"\",group=\"\"} 1"});
    EXPECT_EQ(series(page, "quorvel_adapter_info"),
              std::vector<std::string>{"quorvel_adapter_info{name=\"" + c.shown +
                                       "\",address=\"10.1.2.1\",range=\"10.1.2.0/24\"} 1"});
  }
}

// Feeds the devices in two ways: record adds to the window behind round trip, loss and clean time,
// and accept does that and also counts the probe in the totals.
TEST(page, device_values_follow_the_screen) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14"});
  // .11: 7 replies and one miss in the window, newest reply 12 ms, favourite.
  auto& a = m.Devices["10.1.2.11"];
  for (std::int64_t ms : {5, 5, -1, 5, 5, 5, 5, 12})
    a.record(ms, k_start.steady - 90s);
  a.Star = true;
  // .12: the newest probe missed; VIP.
  auto& b = m.Devices["10.1.2.12"];
  b.record(250, k_start.steady);
  b.record(-1, k_start.steady);
  b.VIP = true;
  // .13: never answered: the screen shows "-" for round trip and loss.
  m.Devices["10.1.2.13"].record(-1, k_start.steady);
  m.Devices["10.1.2.14"].MAC.clear();
  // Adds a ninth probe to .11 and a third to .12, so the newest reply of .11 is now 7 ms and .12
  // has missed its last two.
  m.accept({"10.1.2.11", a.serial, 7, "", false}, k_start);
  m.accept({"10.1.2.12", b.serial, -1, "", false}, k_start);
  std::string page = render(take_snapshot(m), k_start.steady + 1500ms);
  // .12 is absent because its newest probe missed, .13 because it never answered and .14 because
  // it was never probed; the 7 ms are written in seconds.
  EXPECT_EQ(series(page, "quorvel_device_round_trip_seconds"),
            std::vector<std::string>{"quorvel_device_round_trip_seconds{ip=\"10.1.2.11\"} 0.007"});
  // One miss in nine is 1/9 for .11, and two in three is 2/3 for .12. A device that never answered
  // has no sample, in line with the dash on the screen.
  EXPECT_EQ(
      series(page, "quorvel_device_loss_ratio"),
      (std::vector<std::string>{"quorvel_device_loss_ratio{ip=\"10.1.2.11\"} 0.1111111111111111",
                                "quorvel_device_loss_ratio{ip=\"10.1.2.12\"} 0.6666666666666666"}));
  // Clean time runs from the records at 90 s before k_start to the render at 1.5 s after it: 90 +
  // 1.5 = 91.5. The reply accepted at k_start does not restart it.
  EXPECT_EQ(series(page, "quorvel_device_clean_seconds"),
            std::vector<std::string>{"quorvel_device_clean_seconds{ip=\"10.1.2.11\"} 91.5"});
  EXPECT_EQ(lines(page, "quorvel_device_vip{ip=\"10.1.2.12\"}"),
            std::vector<std::string>{"quorvel_device_vip{ip=\"10.1.2.12\"} 1"});
  EXPECT_EQ(lines(page, "quorvel_device_favourite{ip=\"10.1.2.1"),
            (std::vector<std::string>{"quorvel_device_favourite{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_favourite{ip=\"10.1.2.12\"} 0",
                                      "quorvel_device_favourite{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_favourite{ip=\"10.1.2.14\"} 0"}));
  // record alone leaves the totals at 0, as .13 shows; the one accept for .11 and for .12 counts
  // as sent plus answered or missed. The samples are grouped by family, then in address order.
  EXPECT_EQ(lines(page, "quorvel_device_probes_"),
            (std::vector<std::string>{"quorvel_device_probes_sent_total{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.12\"} 1",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.14\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.12\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.14\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.11\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.12\"} 1",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.14\"} 0"}));
  // No hardware address: no manufacturer either (the screen leaves both empty).
  EXPECT_EQ(
      lines(page, "quorvel_device_info{ip=\"10.1.2.14\""),
      std::vector<std::string>{"quorvel_device_info{ip=\"10.1.2.14\",name=\"\",mac=\"\","
                               "manufacturer=\"\",link=\"Unknown\",label=\"\",group=\"\"} 1"});
}

// Checks both halves of sharing: unchanged devices keep the pointer from the snapshot before, and
// a changed one gets a copy.
TEST(page, snapshots_share_unchanged_devices_and_miss_no_change) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13"});
  for (auto& [ip, d] : m.Devices)
    m.accept({ip, d.serial, 20, "", false}, k_start);
  // The changes build on each other in one monitor, so their order matters: the same result
  // repeats the one just before it. It still needs a copy, as the probe totals go up.
  struct {
    const char* name;
    std::function<void(monitor&)> change;
    size_t copied;  // devices that must be copied afresh
  } cases[] = {
      {"nothing", [](monitor&) {}, 0},
      {"a result",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, -1, "", false}, k_start);
       },
       1},
      {"a same result",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, -1, "", false}, k_start);
       },
       1},
      {"an unavailable probe",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, k_unavailable, "", false}, k_start);
       },
       1},
      {"a name",
       [](monitor& m) {
         m.accept({"10.1.2.11", 1, 0, "cam.lan", true}, k_start);
       },
       1},
      {"marks",
       [](monitor& m) {
         // Marks are written straight into the devices, without a call on the monitor, so
         // take_snapshot has to find the difference itself.
         m.Devices["10.1.2.11"].VIP = true;
         m.Devices["10.1.2.13"].Star = true;
       },
       2},
      {"link", [](monitor& m) { m.Devices["10.1.2.13"].Link = "Wi-Fi"; }, 1},
      {"checks paused",
       [](monitor& m) {
         m.offline = true;
         for (auto& [ip, d] : m.Devices) {
           d.status = health::waiting;
           d.since.reset();
         }
       },
       3},
      {"a new MAC", [](monitor& m) { m.add("10.1.2.12", "00:1b:63:00:00:77", k_start); }, 1},
      {"a new device", [](monitor& m) { m.add("10.1.2.2", "", k_start); }, 1},
  };
  // Taken once before the loop and replaced at the end of each round, so each count covers a
  // single change.
  snapshot before = take_snapshot(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(m);
    snapshot after = take_snapshot(m, &before);
    size_t copied = 0;
    for (const auto& d : after.devices) {
      // Compares pointers, not contents: a fresh copy with equal values still counts as copied.
      bool shared = std::any_of(before.devices.begin(), before.devices.end(),
                                [&](const auto& p) { return p == d; });
      copied += !shared;
    }
    EXPECT_EQ(copied, c.copied);
    // The count alone would not notice a stale device that was shared by mistake. Comparing with a
    // snapshot built from nothing shows that the content is current.
    EXPECT_EQ(render(after, k_start.steady), render(take_snapshot(m), k_start.steady));
    before = std::move(after);
  }
}

// Ports run from 1 to 65535 as plain digits: 65536, 0, a leading zero, a sign, a space or trailing
// text refuse the whole string. The address must be IPv4 in dotted form without leading zeros, so
// host names and bracketed IPv6 are refused as well.
TEST(endpoint, parsing) {
  struct {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:19120", "127.0.0.1", 19120},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"192.168.1.10:65535", "192.168.1.10", 65535},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:08080", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":19120", nullptr, 0},
      {"localhost:19120", nullptr, 0},
      {"127.0.0.01:19120", nullptr, 0},
      {"[::1]:19120", nullptr, 0},
      {"127.0.0.1:19120x", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_endpoint(c.text);
    if (!c.address) {
      ASSERT_FALSE(e);
      // A refused text gives the same message whatever is wrong with it, so one string serves for
      // all such rows.
      EXPECT_EQ(e.error().text,
                "-metrics needs ADDR:PORT: an IPv4 address and a port from 1 to 65535, such as "
                "127.0.0.1:19120");
      continue;
    }
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->address, c.address);
    EXPECT_EQ(e->port, c.port);
  }
}

/// Records what a feed publishes; `want` stands for a waiting request.
struct recording_exporter : exporter {
  bool want = false;
  // Stands for recent requests: returned by followed(), it makes the feed publish on ticks.
  bool follow = false;
  std::vector<std::shared_ptr<const snapshot>> seen;
  void publish(std::shared_ptr<const snapshot> s) override { seen.push_back(std::move(s)); }
  bool wanted() const override { return want; }
  bool followed() const override { return follow; }
  std::uint16_t port() const override { return 0; }
};

TEST(feed, publishes_while_a_request_waits_and_shares_what_did_not_change) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12"});
  recording_exporter out;
  snapshot_feed feed(out);
  // A plain publish goes out whether or not a request waits; changed() asks the exporter first.
  feed.publish(m);
  ASSERT_EQ(out.seen.size(), 1u);
  feed.changed(m);
  EXPECT_EQ(out.seen.size(), 1u) << "nobody waits: nothing is copied";
  out.want = true;
  // Changes just one of the two devices, so the second snapshot has one pointer to share and one
  // to replace.
  m.Devices["10.1.2.12"].Name = "changed";
  feed.changed(m);
  ASSERT_EQ(out.seen.size(), 2u);
  const snapshot& first = *out.seen[0];
  const snapshot& second = *out.seen[1];
  // devices holds pointers, so this equality means the same object and not equal contents.
  EXPECT_EQ(second.devices[0], first.devices[0]) << "unchanged: the same copy";
  EXPECT_NE(second.devices[1], first.devices[1]);
  // Read after the name was changed in the monitor: the first snapshot has its own copy of the old
  // value.
  EXPECT_EQ(first.devices[1]->name, "") << "a published snapshot never changes";
  EXPECT_EQ(second.devices[1]->name, "changed");
}

TEST(feed, publishes_on_ticks_while_requests_come) {
  monitor m = network_of({"10.1.2.11"});
  recording_exporter out;
  snapshot_feed feed(out);
  struct {
    const char* name;
    // A waiting request publishes on any message; recent requests do so on ticks alone. In short,
    // want or (follow and tick), and a tick by itself is not enough.
    bool want, follow, tick, publishes;
  } cases[] = {
      {"nobody asks, a tick", false, false, true, false},
      {"requests come, another message", false, true, false, false},
      {"requests come, a tick", false, true, true, true},
      {"a request waits, another message", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.seen.clear();
    out.want = c.want;
    out.follow = c.follow;
    feed.changed(m, c.tick);
    EXPECT_EQ(out.seen.size(), c.publishes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvel
