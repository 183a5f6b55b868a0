/*
 * Tests the rules that decide when a network monitor rings its bell, and the event data handed to
 * a hook. decide and decide_unknown take an alert_state and a time, and return whether to ring
 * together with the next state, which the caller must pass to the following call. Storms, error
 * episodes and muting live in that state alone. Other tests cover the mute countdown, the hook's
 * environment and JSON forms, and the events that a monitor records.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/alerts.hpp"
#include "core/monitor.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using h = health;

// Times are offsets from this fixed point, so no test has to sleep or depends on the real clock.
const steady_time k_t0{1000s};

TEST(alerts, bell_values) {
  EXPECT_EQ(parse_bell("off"), bell_scope::off);
  EXPECT_EQ(parse_bell("vip"), bell_scope::vip);
  EXPECT_EQ(parse_bell("all"), bell_scope::all);
  // Matching is exact: other letter case, a trailing space or an empty text gives no value, not a
  // default scope.
  for (const char* bad : {"", "VIP", "on", "all ", "none"})
    EXPECT_FALSE(parse_bell(bad)) << bad;
}

TEST(alerts, one_change_rings_by_word_and_scope) {
  struct row {
    const char* name;
    health from, to;
    bool vip;
    bell_scope scope;
    bool ring;
  };
  const row rows[] = {
      {"loss to down, vip", h::loss, h::down, true, bell_scope::vip, true},
      {"ok to down, vip", h::ok, h::down, true, bell_scope::vip, true},
      {"slow to down, vip", h::slow, h::down, true, bell_scope::vip, true},
      {"loss to down, not vip", h::loss, h::down, false, bell_scope::vip, false},
      {"loss to down, not vip, all", h::loss, h::down, false, bell_scope::all, true},
      {"loss to down, vip, off", h::loss, h::down, true, bell_scope::off, false},
      // One lost packet gives "Loss": ringing on it is the false alarm.
      {"ok to loss", h::ok, h::loss, true, bell_scope::all, false},
      {"ok to slow", h::ok, h::slow, true, bell_scope::all, false},
      {"none to silent", h::none, h::silent, true, bell_scope::all, false},
      {"waiting to down (after a pause)", h::waiting, h::down, true, bell_scope::all, false},
      {"error to down (probes back)", h::error, h::down, true, bell_scope::all, false},
      {"silent to down", h::silent, h::down, true, bell_scope::all, false},
      {"down to ok", h::down, h::ok, true, bell_scope::all, false},
      {"ok to error, vip", h::ok, h::error, true, bell_scope::vip, true},
      // Unavailable probes blind the watch of the VIP devices too.
      {"ok to error, not vip", h::ok, h::error, false, bell_scope::vip, true},
      {"ok to error, off", h::ok, h::error, true, bell_scope::off, false},
      {"none to error", h::none, h::error, false, bell_scope::all, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty state, so no storm, mute or earlier error can influence the
    // result.
    alert_step s = decide({}, r.from, r.to, r.vip, r.scope, k_t0);
    EXPECT_EQ(s.ring, r.ring);
    // The ring time is stored just when the bell rings; a silent change must not leave one behind.
    EXPECT_EQ(s.next.rung.has_value(), r.ring);
  }
}

// A sequence of changes, each at its time after k_t0, and whether each rings.
struct change {
  health from, to;
  std::chrono::milliseconds at;
  bool ring;
};

// Runs the changes as one history, giving each step's next state to the following call. The device
// is VIP and the scope is all, so a silent step is due to the kind of change or to the state, not
// to the scope. A test can pass a prepared starting state, such as a muted one.
void play(const char* name, std::vector<change> changes, alert_state a = {}) {
  SCOPED_TRACE(name);
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    const change& c = changes[i];
    alert_step s = decide(a, c.from, c.to, true, bell_scope::all, k_t0 + c.at);
    EXPECT_EQ(s.ring, c.ring);
    a = s.next;
  }
}

TEST(alerts, a_storm_rings_once) {
  // The twenty changes are 100 ms apart, so the last comes at 1900 ms and the whole run fits
  // within two seconds of the first ring.
  std::vector<change> twenty;
  twenty.push_back({h::loss, h::down, 0ms, true});
  for (int i = 1; i < 20; ++i)
    twenty.push_back({h::loss, h::down, 100ms * i, false});
  play("twenty hosts down within two seconds", twenty);
  // The quiet gap is measured from the last entry into Down, not from the ring. The gaps of 1900,
  // 1900 and 1999 ms keep the storm going, although 5799 ms have passed since the bell. From 5799
  // to 7799 ms is exactly 2000 ms, which ends the storm, so that change rings and starts a new
  // one.
  play("the storm runs on while devices keep entering Down within two seconds",
       {{h::loss, h::down, 0ms, true},
        {h::loss, h::down, 1900ms, false},
        {h::loss, h::down, 3800ms, false},
        {h::loss, h::down, 5799ms, false},
        {h::loss, h::down, 7799ms, true},
        {h::loss, h::down, 9000ms, false}});
  // No gap here exceeds 1500 ms, so the storm does not break, yet the bell rings again once ten
  // seconds have passed since the last ring. The limit is inclusive: 9000 ms is silent and 10000
  // ms rings. The change at 11000 ms is then measured against the new ring.
  play("a long storm rings again after ten seconds", {{h::loss, h::down, 0ms, true},
                                                      {h::loss, h::down, 1500ms, false},
                                                      {h::loss, h::down, 3000ms, false},
                                                      {h::loss, h::down, 4500ms, false},
                                                      {h::loss, h::down, 6000ms, false},
                                                      {h::loss, h::down, 7500ms, false},
                                                      {h::loss, h::down, 9000ms, false},
                                                      {h::loss, h::down, 10000ms, true},
                                                      {h::loss, h::down, 11000ms, false}});
  // If the silent change to Loss opened a storm window, the Down that follows 500 ms later would
  // be held back.
  play("changes that do not ring open no window",
       {{h::ok, h::loss, 0ms, false}, {h::loss, h::down, 500ms, true}});
  // The error at 1000 ms is held back by the storm. At 5000 ms the storm is over, but the error
  // stays silent because its episode already began with the one held back.
  play("an error in a storm rings not, and its episode counts as told",
       {{h::loss, h::down, 0ms, true},
        {h::ok, h::error, 1000ms, false},
        {h::ok, h::error, 5000ms, false}});
}

TEST(alerts, unavailable_probes_ring_once_per_episode) {
  // The changes stand for several devices that share one state, since an episode belongs to the
  // whole watch. At 12 s both storm limits, two and ten seconds, have passed since the ring, so
  // only the open episode explains the silence.
  play("the first device's error rings, the rest add nothing", {{h::ok, h::error, 0ms, true},
                                                                {h::ok, h::error, 5s, false},
                                                                {h::down, h::error, 9s, false},
                                                                {h::error, h::error, 12s, false}});
  play("a probe that goes out again ends the episode",
       {{h::ok, h::error, 0ms, true}, {h::error, h::ok, 5s, false}, {h::ok, h::error, 9s, true}});
  // Waiting does not show that probes can go out again, so the error at 9 s still belongs to the
  // first episode. After OK or Down in the same place it would ring.
  play("a pause of checks does not end it", {{h::ok, h::error, 0ms, true},
                                             {h::error, h::waiting, 5s, false},
                                             {h::waiting, h::error, 9s, false}});
  play("a miss ends it too", {{h::ok, h::error, 0ms, true},
                              {h::error, h::down, 5s, false},
                              {h::down, h::error, 9s, true}});
}

TEST(alerts, muting_silences_until_it_ends) {
  alert_state muted;
  muted.muted = k_t0 + k_mute_time;
  // The end of the mute is exclusive: 1 ms before 15 minutes is silent, exactly 15 minutes rings.
  // The error 5 s later rings too, although one was already seen while muted, and it lies outside
  // the two-second storm window.
  play("muted: nothing rings, unmuted at the end",
       {{h::loss, h::down, 0ms, false},
        {h::ok, h::error, 1s, false},
        {h::loss, h::down, 15min - 1ms, false},
        {h::loss, h::down, 15min, true},
        {h::ok, h::error, 15min + 5s, true}},
       muted);
  EXPECT_TRUE(is_muted(muted, k_t0));
  EXPECT_FALSE(is_muted(muted, k_t0 + 15min));
  EXPECT_FALSE(is_muted({}, k_t0));
}

TEST(alerts, an_unknown_device_rings_with_every_device_in_scope) {
  struct case_ {
    const char* name;
    bell_scope scope;
    alert_state before;
    bool ring;
  };
  alert_state muted, storm;
  muted.muted = k_t0 + 1s;
  // Both times lie one second back, inside the two-second window, so the storm is still running at
  // k_t0.
  storm.rung = storm.stormed = k_t0 - 1s;
  const case_ cases[] = {{"all", bell_scope::all, {}, true},
                         {"vip only", bell_scope::vip, {}, false},
                         {"off", bell_scope::off, {}, false},
                         {"muted", bell_scope::all, muted, false},
                         {"in a storm", bell_scope::all, storm, false}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    alert_step step = decide_unknown(c.before, c.scope, k_t0);
    EXPECT_EQ(step.ring, c.ring);
    // A ring stores its own time, while a silent call leaves the old one: in the storm case it
    // stays k_t0 - 1s, so the ten seconds are not started afresh.
    EXPECT_EQ(step.next.rung, c.ring ? std::optional(k_t0) : c.before.rung);
  }
  EXPECT_EQ(name(event_kind::unknown), "unknown");
}

TEST(alerts, mute_countdown_text) {
  alert_state a;
  EXPECT_EQ(mute_text(a, k_t0), "");
  a.muted = k_t0 + k_mute_time;
  struct row {
    std::chrono::milliseconds after;
    const char* text;
  };
  // The time left is rounded up to whole seconds. After 1 ms, 899.999 s remain and show as 15:00;
  // at 899999 ms the last millisecond still shows as 0:01. At 900 s the mute is over, so the text
  // is empty and not 0:00.
  const row rows[] = {{0ms, "Bell muted 15:00"},
                      {1ms, "Bell muted 15:00"},
                      {1s, "Bell muted 14:59"},
                      {61s, "Bell muted 13:59"},
                      {899s, "Bell muted 0:01"},
                      {899999ms, "Bell muted 0:01"},
                      {900s, ""}};
  for (const row& r : rows)
    EXPECT_EQ(mute_text(a, k_t0 + r.after), r.text) << r.after.count();
}

TEST(alerts, hook_fields_carry_hostile_names_as_cleaned_data) {
  happening e{event_kind::health,
              "192.168.1.23",
              "$(touch x) 'a' \"b\"\nc\xff\x1b]0;t\x07",
              "00:1b:63:00:01:05",
              "Loss",
              "Down",
              true};
  e.at = wall_time(std::chrono::seconds(1'700'000'000));
  e.line = "2023-11-14T22:13:20Z  VIP 192.168.1.23 x  Loss -> Down";
  auto env = hook_environment(e, "192.168.1.0/24");
  // Shell syntax and quotes pass through as plain text. The newline, escape and bell characters
  // each become a space, and the byte 0xFF, which cannot occur in UTF-8, becomes U+FFFD. The order
  // of the entries is compared as well.
  const std::vector<std::pair<std::string, std::string>> want{
      {"QUORVEL_EVENT", "health"},
      {"QUORVEL_IP", "192.168.1.23"},
      {"QUORVEL_NAME", "$(touch x) 'a' \"b\" c\uFFFD ]0;t "},
      {"QUORVEL_MAC", "00:1b:63:00:01:05"},
      {"QUORVEL_FROM", "Loss"},
      {"QUORVEL_TO", "Down"},
      {"QUORVEL_VIP", "1"},
      {"QUORVEL_TIME", "2023-11-14T22:13:20Z"},
      {"QUORVEL_NETWORK", "192.168.1.0/24"},
      {"QUORVEL_TEXT", e.line},
  };
  EXPECT_EQ(env, want);
  std::string json = hook_json(e, "192.168.1.0/24");
  ASSERT_TRUE(json.ends_with("}\n"));
  // The name holds a raw newline, so this fails if one reaches the output; a reader can then take
  // each line as one event.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["event"], "health");
  // want[2] is the name entry, so both forms must carry the same cleaned text.
  EXPECT_EQ(doc["name"], want[2].second);
  EXPECT_EQ(doc["vip"], true);
  EXPECT_EQ(doc["network"], "192.168.1.0/24");
  EXPECT_EQ(doc.size(), 10u);
}

TEST(alerts, monitor_keeps_a_record_of_each_event_the_hook_is_told) {
  const moment now{wall_time(std::chrono::seconds(1'700'000'000)), k_t0};
  monitor m;
  m.add("192.168.1.5", "00:1b:63:00:01:05", now);
  // The same IP with another MAC address records two events, the change of address and then a new
  // discovery, in that order.
  m.add("192.168.1.5", "00:1b:63:00:01:06", now);
  device& d = m.Devices.at("192.168.1.5");
  d.VIP = true;
  // VIP is set before this call because the event copies it. The result takes the device from
  // Waiting to OK and so adds the fourth event.
  m.accept({d.IP, d.serial, 10, {}, false}, now);
  ASSERT_EQ(m.happened.size(), 4u);
  EXPECT_EQ(m.happened[0].kind, event_kind::discovered);
  EXPECT_EQ(m.happened[1].kind, event_kind::mac);
  EXPECT_EQ(m.happened[1].from, "00:1b:63:00:01:05");
  EXPECT_EQ(m.happened[1].to, "00:1b:63:00:01:06");
  EXPECT_EQ(m.happened[2].kind, event_kind::discovered);
  const happening& up = m.happened[3];
  EXPECT_EQ(up.kind, event_kind::health);
  EXPECT_EQ(up.from, "Waiting");
  EXPECT_EQ(up.to, "OK");
  EXPECT_EQ(up.after, health::ok);
  EXPECT_TRUE(up.VIP);
  // The two lists run in step: each record carries the text logged at the same index.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(m.happened[i].line, m.events[i]);
}

}  // namespace
}  // namespace quorvel
