// The status page's document: its shape, the screen's texts, escaping, and the events it keeps.
// Tested on both platforms.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "metrics/page.hpp"
#include "metrics/status_page.hpp"
#include "support/environment.hpp"
#include "support/metrics_fixture.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace testing_network;
using nlohmann::json;

json document(const monitor& m, moment now = k_start) {
  return json::parse(status_json(take_snapshot(m), now));
}

// The names of an object's members, in the order written.
std::vector<std::string> names(const json& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object.items())
    out.push_back(name);
  return out;
}

TEST(status, top_level_shape) {
  monitor m = network_of({"10.1.2.11"});
  json doc = document(m);
  EXPECT_EQ(names(doc),
            (std::vector<std::string>{"adapter", "counts", "demo", "devices", "events", "paused",
                                      "program", "time", "version", "warning"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(
      doc["program"],
      (json{{"name", "Quorvel"}, {"version", config::version}, {"revision", config::revision}}));
  EXPECT_EQ(doc["time"], rfc3339_seconds(k_start.wall));
  EXPECT_EQ(doc["demo"], true);
  EXPECT_EQ(doc["adapter"], (json{{"name", "eth0"},
                                  {"address", "10.1.2.1"},
                                  {"link", "Ethernet"},
                                  {"range", "10.1.2.0/24"}}));
  EXPECT_EQ(doc["paused"], false);
  EXPECT_EQ(doc["warning"], "");
  ASSERT_EQ(doc["devices"].size(), 1u);
  EXPECT_EQ(names(doc["devices"][0]),
            (std::vector<std::string>{"clean", "clean_seconds", "favourite", "first", "health",
                                      "ip", "label", "link", "loss", "loss_ratio", "mac",
                                      "manufacturer", "name", "rtt", "rtt_ms", "samples", "vip"}));
}

TEST(status, device_fields_are_the_screen_s_texts) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13"});
  device& a = m.Devices["10.1.2.11"];
  a.Name = "Camera-01";
  a.Label = "Cam-A";
  a.Link = "Wi-Fi";
  a.Star = true;
  a.VIP = true;
  // 1 miss among 8 outcomes: 12.5 rounds to the even neighbour, as on the screen.
  for (std::int64_t ms : {12, 14, -1, 20, 30, 40, 11})
    a.record(ms, k_start.steady - 100s);
  a.record(9, k_start.steady - 75s);
  device& b = m.Devices["10.1.2.12"];
  b.record(12, k_start.steady);
  b.record(-1, k_start.steady);
  m.Devices["10.1.2.13"].record(-1, k_start.steady);  // never answered
  json devices = document(m)["devices"];
  ASSERT_EQ(devices.size(), 3u);
  struct {
    const char* ip;
    json fields;
  } cases[] = {
      {"10.1.2.11",
       {{"name", "Camera-01"},
        {"label", "Cam-A"},
        {"link", "Wi-Fi"},
        {"favourite", true},
        {"vip", true},
        {"health", "OK"},
        {"rtt", "9ms"},
        {"rtt_ms", 9},
        {"loss", "12%"},
        {"loss_ratio", 0.125},
        {"clean", "1m40s"},
        {"clean_seconds", 100},
        {"samples", {12, 14, -1, 20, 30, 40, 11, 9}}}},
      {"10.1.2.12",
       {{"health", "Loss"},
        {"rtt", "-"},
        {"rtt_ms", nullptr},
        {"loss", "50%"},
        {"loss_ratio", 0.5},
        {"clean", "-"},
        {"clean_seconds", nullptr},
        {"samples", {12, -1}}}},
      {"10.1.2.13",
       {{"name", ""},
        {"label", ""},
        {"health", "Silent"},
        {"rtt", "-"},
        {"rtt_ms", nullptr},
        {"loss", "-"},
        {"loss_ratio", nullptr},
        {"samples", {-1}}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.ip);
    const json& d = devices[i];
    EXPECT_EQ(d["ip"], c.ip);
    EXPECT_EQ(d["mac"], "00:1b:63:00:00:05");
    EXPECT_EQ(d["manufacturer"], "Apple, Inc.");
    EXPECT_EQ(d["first"], rfc3339_seconds(k_start.wall));
    for (const auto& [name, value] : c.fields.items())
      EXPECT_EQ(d[name], value) << name;
    const device& record = m.Devices.at(c.ip);
    auto [rtt, loss] = record.metrics();
    EXPECT_EQ(d["rtt"], rtt);
    EXPECT_EQ(d["loss"], loss);
    EXPECT_EQ(d["clean"], record.uptime(k_start.steady));
  }
}

TEST(status, first_seen_in_whole_seconds_of_any_year) {
  struct {
    const char* stored;  // as the inventory holds it
    const char* shown;
  } cases[] = {
      {"2024-03-05T14:03:09.5Z", "2024-03-05T14:03:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
  };
  test::set_zone("UTC0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    monitor m = network_of({"10.1.2.11", "10.1.2.12"});
    m.Devices["10.1.2.11"].First = *parse_rfc3339(c.stored);
    json devices = document(m)["devices"];
    EXPECT_EQ(devices[0]["first"], c.shown);
    EXPECT_EQ(devices[1]["first"], rfc3339_seconds(k_start.wall)) << "the next device's own";
  }
  test::set_zone(nullptr);
}

TEST(status, the_window_is_the_last_60_checks) {
  monitor m = network_of({"10.1.2.11"});
  device& d = m.Devices["10.1.2.11"];
  for (int i = 0; i < 75; ++i)
    d.record(i % 7 == 0 ? -1 : i, k_start.steady);
  json samples = document(m)["devices"][0]["samples"];
  ASSERT_EQ(samples.size(), 60u);
  EXPECT_EQ(samples.front(), 15);
  EXPECT_EQ(samples.back(), 74);
  EXPECT_EQ(samples[55], -1);  // 70
}

TEST(status, counts_and_the_alert_shown) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14", "10.1.2.15"});
  m.Devices["10.1.2.11"].record(150, k_start.steady);  // Slow, met first
  device& vip = m.Devices["10.1.2.14"];
  vip.VIP = true;
  vip.record(5, k_start.steady);
  for (int i = 0; i < 3; ++i)
    vip.record(-1, k_start.steady);
  m.Devices["10.1.2.12"].record(5, k_start.steady);
  m.Devices["10.1.2.13"].record(-1, k_start.steady);
  EXPECT_EQ(document(m)["counts"], (json{{"devices", 5},
                                         {"ok", 1},
                                         {"unconfirmed", 2},
                                         {"alerts", 2},
                                         {"alert", "VIP 10.1.2.14 Down"}}));
  vip.VIP = false;
  EXPECT_EQ(document(m)["counts"]["alert"], "10.1.2.11 Slow");
  m.warning = "Adapter changed or disconnected. Checks paused. Restart to switch.";
  m.offline = true;
  json doc = document(m);
  EXPECT_EQ(doc["warning"], m.warning);
  EXPECT_EQ(doc["paused"], true);
}

TEST(status, texts_from_the_network_stay_data) {
  struct {
    const char* name;
    std::string raw;
    std::string written;  // between the quotes of the JSON string
    std::string shown;    // what a reader of the JSON gets: what the screen shows
  } cases[] = {
      {"markup", "<img src=x onerror=alert(1)>", "\\u003cimg src=x onerror=alert(1)\\u003e",
       "<img src=x onerror=alert(1)>"},
      {"ampersand and quotes", "a&b \"c\"", "a\\u0026b \\\"c\\\"", "a&b \"c\""},
      {"controls", "a\tb\nc\x01\x1f\x1b[2J", "a b c   [2J", "a b c   [2J"},
      {"line separators", "a\u2028b\u2029", "a b ", "a b "},
      {"bidi override", "abc\u202Egpj.exe", "abc gpj.exe", "abc gpj.exe"},
      {"non-ASCII", "Bühne Süd – 日本", "Bühne Süd – 日本", "Bühne Süd – 日本"},
      {"invalid UTF-8", "x\xff\xc3y", "x\xef\xbf\xbd\xef\xbf\xbdy", "x\uFFFD\uFFFDy"},
      {"backslash", "C:\\share", "C:\\\\share", "C:\\share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m = network_of({"10.1.2.11"});
    m.Devices["10.1.2.11"].Name = c.raw;
    std::string text = status_json(take_snapshot(m), k_start);
    EXPECT_NE(text.find("\"name\":\"" + c.written + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    json doc = json::parse(text);
    EXPECT_EQ(doc["devices"][0]["name"], c.shown);
    EXPECT_EQ(doc["devices"][0]["name"], clean(c.raw)) << "as the screen shows it";
  }
}

TEST(status, events_tell_of_devices_only_newest_first) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12"});
  m.log("Started eth0 10.1.2.1", k_start.wall);
  m.log("10.1.2.11 discovered 00:1b:63:00:00:05", k_start.wall);
  m.log("No ICMP: root, ping_group_range or sudo setcap cap_net_raw+ep /opt/q/quorvel",
        k_start.wall);
  m.log("VIP 10.1.2.12 Encoder  OK -> Loss", k_start.wall);
  m.log("Update check or install failed: /tmp/x: permission denied", k_start.wall);
  m.log("10.1.2.99 discovered 00:1b:63:00:00:09", k_start.wall);  // no such device any more
  m.log("Adapter status " + std::string(k_adapter_changed), k_start.wall);
  json events = document(m)["events"];
  EXPECT_EQ(events, (json{event_line("VIP 10.1.2.12 Encoder  OK -> Loss", k_start.wall),
                          event_line("10.1.2.11 discovered 00:1b:63:00:00:05", k_start.wall)}));
  for (int i = 0; i < 30; ++i)
    m.log("10.1.2.11 Camera  OK -> Loss " + std::to_string(i), k_start.wall);
  events = document(m)["events"];
  ASSERT_EQ(events.size(), k_snapshot_events);
  EXPECT_EQ(events.front(), event_line("10.1.2.11 Camera  OK -> Loss 29", k_start.wall));
  EXPECT_EQ(events.back(), event_line("10.1.2.11 Camera  OK -> Loss 20", k_start.wall));
}

TEST(status, unchanged_devices_share_their_copy_and_changes_show) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12"});
  m.Devices["10.1.2.11"].record(5, k_start.steady);
  snapshot first = take_snapshot(m);
  m.Devices["10.1.2.12"].record(7, k_start.steady);
  snapshot second = take_snapshot(m, &first);
  EXPECT_EQ(first.devices[0], second.devices[0]);
  json doc = json::parse(status_json(second, k_start));
  EXPECT_EQ(doc["devices"][1]["samples"], (json{7}));
  EXPECT_EQ(doc["devices"][1]["health"], "OK");
}

}  // namespace
}  // namespace quorvel
