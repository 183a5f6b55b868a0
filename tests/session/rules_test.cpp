/*
 * Drives the session rules and the monitor by hand: ticks, keys, scans, probe results and releases
 * go in with made-up moments, and the state left behind is compared. Jobs and launchers are fakes
 * that count, refuse, record or answer on a simulated clock, so no network work runs. A result
 * first gives its slot back through finished, and the scheduling pass that follows can hand that
 * slot to the next due device through probe or lookup. The last tests follow a release from its
 * banner through staging, failure and withdrawal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <queue>
#include <set>

#include "core/demo.hpp"
#include "core/monitor.hpp"
#include "session/rules.hpp"
#include "support/environment.hpp"
#include "support/monitors.hpp"
#include "support/print.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Wall and steady time are fixed separately. Tests add offsets to this moment instead of reading a
// clock, so due times and gaps come out exact.
const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

// Counts what was started and answers nothing. A test that needs an answer calls on_scan,
// on_release or on_update_failure itself, so a job stays pending for as long as the test wants.
struct fake_jobs : jobs {
  int scans = 0, weathers = 0, checks = 0, stages = 0;
  void scan() override { ++scans; }
  void weather() override { ++weathers; }
  void check() override { ++checks; }
  void stage(const release&) override { ++stages; }
};

// Refuses every start, so the pass that follows a tick or a result launches nothing and the state
// a test reads comes from the tick or result alone.
struct no_slots : launcher {
  bool probe(const device&) override { return false; }
  bool lookup(const device&) override { return false; }
  void finished(const result&) override {}
  size_t free_probes() const override { return 0; }
};

TEST(tick_work, cadence_of_jobs) {
  monitor m;
  m.demo = false;
  session_state st;
  settings on{false, false, false, true, ""};
  fake_jobs j;
  no_slots w;
  tick_work(m, st, on, j, w, k_start);
  EXPECT_EQ(m.weather, "Weather …");
  EXPECT_EQ(j.weathers, 1);
  EXPECT_EQ(j.checks, 1);
  EXPECT_EQ(j.scans, 1);
  m.weather = "12°C Clear Local";
  // With the call above this makes 1801 ticks. The second weather job has to fall inside them and
  // a third must not.
  for (int t = 1; t < 1801; ++t) {
    // The only scan answer in the loop. It lets the second scan start; that one is never answered,
    // so the count stays at 2 for the remaining ticks.
    if (t == 3) on_scan(m, st, on, scan{}, k_start);
    tick_work(m, st, on, j, w, k_start);
  }
  EXPECT_EQ(j.weathers, 2);
  EXPECT_EQ(m.weather, "12°C Clear Local") << "later jobs keep the old text until they answer";
  EXPECT_EQ(j.scans, 2) << "a scan waits for the previous one's result";
  EXPECT_EQ(m.tick, 1801);

  monitor local;
  session_state st2;
  fake_jobs j2;
  // The second flag is what differs from the settings above: with it set, neither weather nor the
  // release check starts, while the scan still does.
  settings off{false, true, false, true, ""};
  local.weather = "Weather off";
  tick_work(local, st2, off, j2, w, k_start);
  EXPECT_EQ(local.weather, "Weather off");
  EXPECT_EQ(j2.weathers + j2.checks, 0);
  EXPECT_EQ(j2.scans, 1);
}

TEST(keys, movement_is_clamped) {
  monitor m;
  m.demo = true;
  // Fifteen rows, .20 to .34. A page is ten rows: down leads to .21, one page to .31, the next
  // would be .41 and stops at .34, and a page up from there gives .24.
  for (int i = 0; i < 15; ++i)
    m.add("192.168.1." + std::to_string(20 + i), "", k_start);
  session_state st;
  fake_jobs j;
  auto press = [&](key::kind k) { on_key(m, st, j, key{k, 0}); };
  press(key::kind::up);
  EXPECT_EQ(m.selected, "192.168.1.20");
  press(key::kind::down);
  press(key::kind::page_down);
  EXPECT_EQ(m.selected, "192.168.1.31");
  press(key::kind::page_down);
  EXPECT_EQ(m.selected, "192.168.1.34");
  press(key::kind::page_up);
  EXPECT_EQ(m.selected, "192.168.1.24");
  // Cleared first, since adding the devices or the earlier keys may have set it.
  m.dirty = false;
  press(key::kind::escape);
  EXPECT_FALSE(m.dirty) << "movement and Escape do not mark the inventory";
}

TEST(keys, c_t_and_s_step_through_their_cycles_and_wrap) {
  monitor m;
  m.demo = true;
  load_demo(m, k_start);
  session_state st;
  fake_jobs j;
  auto type = [&](char32_t c) { on_key(m, st, j, key{key::kind::character, c}); };
  m.selected = "192.168.1.20";
  // The reference stays good for the whole test because map nodes do not move and these keys
  // remove no device.
  device& d = m.Devices.at(m.selected);
  const struct {
    const char* link;
    const char* after;
  } links[] = {{"Ethernet", "Wi-Fi"},
               {"Wi-Fi", "Unknown"},
               {"Unknown", "Ethernet"},
               // A hand-edited word outside the cycle re-enters it at the start.
               {"Wired", "Ethernet"},
               {"", "Ethernet"},
               {"wi-fi", "Ethernet"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.link);
    // The word is written straight into the record, past the key handling, as an edited inventory
    // could bring it in. The match is exact, so \"wi-fi\" in lower case counts as outside the
    // cycle.
    d.Link = l.link;
    type(U'c');
    EXPECT_EQ(d.Link, l.after);
  }
  std::vector<link_filter> filters;
  std::vector<sort_order> orders;
  // Four presses make one full round, so the last entry of each list is also the starting value.
  // Pressing t and s in turn shows that neither cycle disturbs the other.
  for (int i = 0; i < 4; ++i) {
    type(U't');
    filters.push_back(m.Filter);
    type(U's');
    orders.push_back(m.Order);
  }
  EXPECT_EQ(filters, (std::vector<link_filter>{link_filter::ethernet, link_filter::wifi,
                                                link_filter::unknown, link_filter::all}));
  EXPECT_EQ(orders, (std::vector<sort_order>{sort_order::name, sort_order::manufacturer,
                                              sort_order::vip, sort_order::ip}));
}

TEST(keys, characters) {
  monitor m;
  m.demo = true;
  load_demo(m, k_start);
  session_state st;
  fake_jobs j;
  auto type = [&](char32_t c) { return on_key(m, st, j, key{key::kind::character, c}); };
  m.dirty = false;
  type(U'c');
  EXPECT_EQ(m.Devices["192.168.1.20"].Link, "Wi-Fi");
  EXPECT_TRUE(m.dirty);
  type(U'c');
  type(U'c');
  EXPECT_EQ(m.Devices["192.168.1.20"].Link, "Ethernet");
  type(U'f');
  EXPECT_TRUE(m.Devices["192.168.1.20"].Star);
  // Gives the device a due time, so that the check below can tell that v cleared it. Without one a
  // VIP device counts as due at once and need not sit out its old, longer interval.
  m.due_at(m.Devices["192.168.1.20"], k_start.steady);
  type(U'v');
  EXPECT_TRUE(m.Devices["192.168.1.20"].VIP);
  EXPECT_FALSE(m.Devices["192.168.1.20"].next);
  for (int i = 0; i < 4; ++i)
    type(U's');
  EXPECT_EQ(m.Order, sort_order::ip);
  type(U't');
  EXPECT_EQ(m.Filter, link_filter::ethernet);
  type(U'?');
  // Opening the log right after ? must leave the help closed: the two views exclude each other.
  type(U'l');
  EXPECT_TRUE(m.logs);
  EXPECT_FALSE(m.help);
  type(U'u');
  EXPECT_EQ(j.stages, 0) << "no update offered";
  type(U'a');
  EXPECT_TRUE(m.Devices["192.168.1.20"].Expected);
  type(U'a');
  EXPECT_FALSE(m.Devices["192.168.1.20"].Expected);
  // Video goes to the lower address on purpose. The g key then shows Audio first, so the groups
  // are walked by name and not in device order, followed by the devices without a group and the
  // full view.
  m.Devices["192.168.1.21"].Group = "Video";
  m.Devices["192.168.1.22"].Group = "Audio";
  std::vector<std::string> views;
  for (int i = 0; i < 4; ++i) {
    m.dirty = false;
    type(U'g');
    EXPECT_TRUE(m.dirty);
    views.push_back(m.View);
  }
  EXPECT_EQ(views, (std::vector<std::string>{"Audio", "Video", "No group", ""}));
  EXPECT_EQ(type(U'x'), verdict::export_show);
  m.dirty = false;
  // Keys are case-sensitive: Q does not quit. It still marks the inventory dirty, as a character
  // without a meaning does, while q leaves the flag alone.
  EXPECT_EQ(type(U'Q'), verdict::stay);
  EXPECT_TRUE(m.dirty);
  m.dirty = false;
  EXPECT_EQ(type(U'q'), verdict::quit);
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(on_key(m, st, j, key{key::kind::ctrl_c, 0}), verdict::quit);
}

TEST(keys, empty_table) {
  monitor m;
  session_state st;
  fake_jobs j;
  for (auto k : {key::kind::up, key::kind::page_down})
    on_key(m, st, j, key{k, 0});
  EXPECT_EQ(m.selected, "");
  // With nothing selected the key must not index the map by the empty address, since operator[]
  // would insert a record. The dirty flag is set all the same.
  on_key(m, st, j, key{key::kind::character, U'f'});
  EXPECT_TRUE(m.Devices.empty());
  EXPECT_TRUE(m.dirty);
}

TEST(intake, scans_go_offline_and_back) {
  monitor m;
  m.demo = true;
  m.add("192.168.1.5", "", k_start);
  m.Devices["192.168.1.5"].record(3, k_start.steady);
  // Starts with a scan under way, so that the check below shows on_scan ending it even when the
  // adapter is down.
  session_state st{true, {}};
  settings list{true, true, false, false, ""};
  on_scan(m, st, list, scan{{}, k_adapter_changed, true}, k_start);
  EXPECT_FALSE(st.scan_busy);
  EXPECT_TRUE(m.offline);
  EXPECT_EQ(m.Devices["192.168.1.5"].state(), "Waiting");
  EXPECT_FALSE(m.Devices["192.168.1.5"].since);
  // An event line starts with a prefix ended by two spaces; the text after it is compared.
  EXPECT_EQ(m.events.back().substr(m.events.back().find("  ") + 2),
            std::string("Adapter status ") + k_adapter_changed);
  device& d = m.Devices["192.168.1.5"];
  d.busy = true;
  no_slots w;
  // The serial matches the record, so it is the offline state alone that keeps the 5 ms out of the
  // history. The busy flag is cleared nevertheless, or the device could not be probed again after
  // the adapter returns.
  on_result(m, {d.IP, d.serial, 5, "", false}, w, k_start);
  EXPECT_FALSE(d.busy);
  EXPECT_EQ(d.samples.size(), 1u) << "offline results do not touch the history";
  // With a device list, new peers are ignored and known ones get their MAC.
  on_scan(
      m, st, list,
      scan{{{"192.168.1.5", "00:11:22:33:44:55"}, {"192.168.1.6", "00:11:22:33:44:56"}}, "", false},
      k_start);
  EXPECT_FALSE(m.offline);
  EXPECT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(d.MAC, "00:11:22:33:44:55");
  // An empty status is what a working adapter reports, so the text ends after the space.
  EXPECT_EQ(m.events.back().substr(m.events.back().find("  ") + 2), "Adapter status ");
  // Both changes of the adapter's status are told to the event hook, from and to.
  std::vector<std::pair<std::string, std::string>> adapter;
  for (const happening& h : m.happened)
    if (h.kind == event_kind::adapter) adapter.emplace_back(h.from, h.to);
  EXPECT_EQ(adapter, (std::vector<std::pair<std::string, std::string>>{{"", k_adapter_changed},
                                                                       {k_adapter_changed, ""}}));
}

// Returns the event texts without their prefix. It relies on each line having two spaces after the
// prefix and cuts at the first such pair.
std::vector<std::string> messages(const monitor& m) {
  std::vector<std::string> out;
  for (const std::string& line : m.events)
    out.push_back(line.substr(line.find("  ") + 2));
  return out;
}

TEST(intake, new_devices_outside_the_show) {
  monitor m;
  session_state st;
  const std::string apple = "00:1b:63:00:00:77";
  // Without an expected device there is no show, and a new device is no news.
  see_peer(m, st, "192.168.1.77", apple, k_start);
  EXPECT_EQ(messages(m), (std::vector<std::string>{"192.168.1.77 discovered " + apple}));
  // The expected device is what makes a show exist. It has a MAC, while the labelled one below has
  // none yet, which gives the two ways a peer can already be known.
  m.add("192.168.1.40", "00:0e:58:00:00:40", k_start);
  m.Devices["192.168.1.40"].Expected = true;
  m.add("192.168.1.41", "", k_start);
  m.Devices["192.168.1.41"].Label = "Camera";
  // Drops what the setup logged, so the lists below hold only what the following sightings cause.
  m.events.clear();
  m.happened.clear();
  see_peer(m, st, "192.168.1.78", "00:1b:63:00:00:78", k_start);
  // The same peer again after 5 s must add neither a second event nor a second happening.
  see_peer(m, st, "192.168.1.78", "00:1b:63:00:00:78", k_start + 5s);
  // A listed device coming up, or one at a new address with a listed MAC, is not news.
  see_peer(m, st, "192.168.1.41", "00:1b:63:00:00:41", k_start + 5s);
  see_peer(m, st, "192.168.1.90", "00:0e:58:00:00:40", k_start + 5s);
  EXPECT_EQ(messages(m),
            (std::vector<std::string>{
                "192.168.1.78 discovered 00:1b:63:00:00:78",
                "New device 192.168.1.78 00:1b:63:00:00:78 (Apple, Inc.) not in the show",
                "192.168.1.90 discovered 00:0e:58:00:00:40"}));
  std::vector<std::string> unknown;
  for (const happening& h : m.happened)
    if (h.kind == event_kind::unknown) unknown.push_back(h.IP + " " + h.MAC);
  EXPECT_EQ(unknown, (std::vector<std::string>{"192.168.1.78 00:1b:63:00:00:78"}));
}

TEST(intake, macs_taking_turns_are_an_address_conflict) {
  monitor m;
  session_state st;
  const std::string a = "00:1b:63:00:00:0a", b = "00:0e:58:00:00:0b";
  const std::string ip = "192.168.1.40";
  std::size_t t = 0;
  // Six sightings 5 s apart make five changes of MAC. Each change is logged, but the conflict is
  // reported once and not again at every further turn.
  for (const std::string& mac : {a, b, a, b, a, b})
    see_peer(m, st, ip, mac, k_start + std::chrono::seconds(5 * t++));
  auto all = messages(m);
  EXPECT_EQ(
      std::count(all.begin(), all.end(), "Address conflict on 192.168.1.40: " + a + " and " + b),
      1);
  // Counts by prefix as well, because the exact text above would miss a second report that names
  // the two MACs the other way round.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& s) { return s.starts_with("Address conflict"); }),
            1);
  // Beside the inventory's own account of each change.
  EXPECT_EQ(std::count(all.begin(), all.end(), ip + " MAC changed, starting new history"), 5);
}

TEST(intake, refused_probes_raise_the_advice_once) {
  monitor m;
  m.demo = true;  // events in memory only
  m.add("192.168.1.5", "", k_start);
  m.add("192.168.1.6", "", k_start);
  settings s;
  s.program = "/opt/q/quorvel";
  const std::string advice =
      "No ICMP: root, ping_group_range or sudo setcap cap_net_raw+ep /opt/q/quorvel";
  struct step {
    std::string ip;
    // Holds either a reply time or one of the negative-outcome constants, the way result carries
    // them.
    std::int64_t ms;
    bool dns;
    std::string shown;
    // A running total, since the monitor is shared by the steps and its log is not cleared in
    // between.
    size_t advice_events;
  } steps[] = {
      {"192.168.1.5", k_unavailable, false, "", 0},  // no socket, but not for permission
      {"192.168.1.5", k_refused, false, advice, 1},
      {"192.168.1.6", k_refused, false, advice, 1},  // raised once for all devices
      {"192.168.1.5", k_refused, true, advice, 1},   // a name lookup says nothing of probes
      {"192.168.1.6", k_unavailable, false, advice, 1},
      {"192.168.1.5", k_miss, false, "", 1},  // a probe went out: permission is back
      {"192.168.1.6", 4, false, "", 1},
      {"192.168.1.6", k_refused, false, advice, 2},  // refused again: said again
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::to_string(st.ms) + " " + st.ip);
    device& d = m.Devices[st.ip];
    result r{st.ip, d.serial, st.ms, "", st.dns};
    no_slots w;
    // The same order for each step: the result updates the device first, then the permission rule
    // looks at the same result. The serial was read just before, so no step counts as stale.
    on_result(m, r, w, k_start);
    on_probe_permission(m, s, r, k_start.wall);
    EXPECT_EQ(m.refused, st.shown);
    EXPECT_EQ(std::ranges::count_if(
                  m.events, [&](const std::string& e) { return e.ends_with("  " + advice); }),
              std::ptrdiff_t(st.advice_events));
  }
  // The last result for this device was a refusal, which shows as an error and not as a slow or
  // silent device.
  EXPECT_EQ(m.Devices["192.168.1.6"].state(), "Error");
  // The advice has to fit one line of 80 columns with this program path in it.
  EXPECT_LE(advice.size(), 80u);
}

TEST(intake, results_online_and_offline) {
  struct {
    const char* name;
    // Stale means that the result carries another serial than the record now has, as happens when
    // a device was replaced while its probe was under way.
    bool offline, dns, stale;
    // The flag belongs to probes. A name result leaves it set, and so does a probe of a replaced
    // record, since the new record may have a probe of its own running.
    bool busy;         // the device's busy flag afterwards
    size_t samples;    // history length afterwards
    const char* word;  // health word afterwards
    const char* host;  // Name afterwards
  } cases[] = {
      {"probe", false, false, false, false, 2, "Slow", ""},
      {"name", false, true, false, true, 1, "OK", "cam"},
      {"probe offline frees the device only", true, false, false, false, 1, "Waiting", ""},
      {"name offline is dropped", true, true, false, true, 1, "Waiting", ""},
      {"probe for a replaced record", false, false, true, true, 1, "OK", ""},
      {"probe for a replaced record offline", true, false, true, true, 1, "Waiting", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m;
    m.demo = true;
    m.add("192.168.1.5", "", k_start);
    device& d = m.Devices["192.168.1.5"];
    d.record(3, k_start.steady);
    d.busy = true;
    if (c.offline) {
      session_state st;
      // Going offline through a scan, not by setting the flag, also resets the health word to
      // Waiting, which the offline rows expect. The sample taken before remains, so their history
      // length is 1.
      on_scan(m, st, settings{}, scan{{}, k_adapter_changed, true}, k_start);
    }
    no_slots w;
    // 250 ms is the second sample for a valid probe and turns the word from OK to Slow. The serial
    // is one too high in the stale rows.
    on_result(m, {d.IP, d.serial + (c.stale ? 1 : 0), 250, c.dns ? "cam" : "", c.dns}, w, k_start);
    EXPECT_EQ(d.busy, c.busy);
    EXPECT_EQ(d.samples.size(), c.samples);
    EXPECT_EQ(d.state(), c.word);
    EXPECT_EQ(d.Name, c.host);
  }
}

// Probes and lookups that answer after a fixed time, on a simulated clock: every piece of work
// started becomes a result due at `now + latency`, taken in time order by `run`. A probe of a
// `silent` address misses at the probe's 900 ms limit.
struct timed_work : launcher {
  std::chrono::milliseconds latency;
  std::set<std::string> silent;
  size_t probing = 0, looking = 0, most = 0;
  // Start times and due times are counted from here, not from the moment given to schedule, so it
  // has to be set before each pass.
  steady_time now{};
  std::map<std::string, std::vector<steady_time>> starts;  // probe starts per address
  std::vector<std::string> lookups;
  // Ordered by due time; entries with the same time keep the order in which they were added.
  std::multimap<steady_time, result> pending;

  explicit timed_work(std::chrono::milliseconds l) : latency(l) {}
  bool probe(const device& d) override {
    if (probing >= 8) return false;
    most = std::max(most, ++probing);
    starts[d.IP].push_back(now);
    // A silent address takes its slot for 900 ms whatever the latency, then reports -1 as its
    // time.
    if (silent.contains(d.IP))
      pending.emplace(now + 900ms, result{d.IP, d.serial, -1, "", false});
    else
      pending.emplace(now + latency, result{d.IP, d.serial, latency.count(), "", false});
    return true;
  }
  bool lookup(const device& d) override {
    if (looking >= 2) return false;
    ++looking;
    lookups.push_back(d.IP);
    // The name stays empty, so a lookup never gives a device a name here.
    pending.emplace(now + latency, result{d.IP, d.serial, 0, "", true});
    return true;
  }
  // Gives back the slot of the matching kind. The counters are unsigned, so each call needs a
  // start before it, or the count would wrap around.
  void finished(const result& r) override { --(r.dns ? looking : probing); }
  size_t free_probes() const override { return 8 - probing; }

  // The loop over `seconds` simulated seconds: a tick every second, results in between.
  void run(monitor& m, int seconds) {
    moment at = k_start;
    for (int t = 0; t < seconds; ++t) {
      auto tick = k_start.steady + std::chrono::seconds(t);
      // Work started by a result may itself be due before the tick and is then taken in this same
      // loop. With 50 ms latency a slot can thus serve about 20 probes between two ticks. A result
      // due exactly on the tick is taken after it.
      while (!pending.empty() && pending.begin()->first < tick) {
        auto [when, r] = *pending.begin();
        // Copied and removed before on_result runs, because that call can start work and add
        // entries, after which begin() may be another result.
        pending.erase(pending.begin());
        now = when;
        at.steady = when;
        on_result(m, r, *this, at);
      }
      now = tick;
      at.steady = tick;
      m.schedule(*this, at);
    }
  }
};

monitor network_of(int hosts) {
  return test::network_of(hosts, k_start);
}

TEST(intake, a_result_hands_its_slot_to_the_next_due_device) {
  monitor m = network_of(20);
  // Picked from the middle and the end of the address range, so that address order alone would not
  // put all three among the first eight.
  for (const char* vip : {"10.0.0.7", "10.0.0.14", "10.0.0.21"})
    m.set_vip(m.Devices[vip], true);
  timed_work w(10ms);
  w.now = k_start.steady;
  m.schedule(w, k_start);
  ASSERT_EQ(w.probing, 8u);
  ASSERT_EQ(w.lookups.size(), 2u);
  for (const char* vip : {"10.0.0.7", "10.0.0.14", "10.0.0.21"})
    EXPECT_TRUE(w.starts.contains(vip)) << vip << ": VIP devices go first";

  struct {
    const char* name;
    bool dns, offline;
    // Totals carry on from row to row: 8 probes and 2 lookups at the start, 9 after the first row,
    // a third lookup in the second. The offline row leaves one slot unused, so the last row has
    // two to fill and gets to 11. It starts no lookup, as both lookup slots are taken.
    size_t probes, lookups;  // started in all, after this result
  } cases[] = {
      {"a probe result starts one probe", false, false, 9, 2},
      {"a name result starts one lookup", true, false, 9, 3},
      {"offline: the slot is freed, nothing starts", false, true, 9, 3},
      {"back online, the freed slots are used", false, false, 11, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly, so the due times stay as they are and only the effect of the flag on the pass
    // is seen.
    m.offline = c.offline;
    // The clock of the launcher stands still here, so everything is due at the same time. New work
    // is added behind the old, and the search finds the oldest result of the wanted kind.
    auto [when, r] = *std::find_if(w.pending.begin(), w.pending.end(),
                                   [&](const auto& p) { return p.second.dns == c.dns; });
    w.pending.erase(std::find_if(w.pending.begin(), w.pending.end(),
                                 [&](const auto& p) { return p.second.dns == c.dns; }));
    on_result(m, r, w, {k_start.wall, when});
    size_t probes = 0;
    for (const auto& [ip, list] : w.starts)
      probes += list.size();
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(w.lookups.size(), c.lookups);
    EXPECT_EQ(m.tick, 1) << "a result's pass is not a tick";
  }
}

// Each case needs less than eight slots can give. 100 hosts at 200 ms need about 33 probes a
// second and the slots carry 40; 1000 hosts at 20 ms need about 333 and the slots carry 400.
// Results must refill the slots, since eight starts per tick would fall far short.
TEST(intake, intervals_hold_while_the_slots_can_carry_them) {
  struct {
    int hosts;
    std::chrono::milliseconds latency;
  } cases[] = {{3, 1ms}, {254, 1ms}, {254, 50ms}, {100, 200ms}, {1000, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hosts) + " hosts answering in " +
                 std::to_string(c.latency.count()) + " ms");
    monitor m = network_of(c.hosts);
    timed_work w(c.latency);
    w.run(m, 31);
    EXPECT_LE(w.most, 8u);
    ASSERT_EQ(w.starts.size(), size_t(c.hosts)) << "every host is probed";
    std::vector<double> gaps;
    for (const auto& [ip, list] : w.starts) {
      // Every 3 s over 30 s; the last hosts of a large first round miss the 30 s mark.
      EXPECT_GE(list.size(), 10u) << ip;
      for (size_t i = 1; i < list.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(list[i] - list[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 3.0, 0.06) << "median interval";
    EXPECT_LE(gaps.back(), 3.3) << "longest interval";
  }
}

// A VIP device is promised a probe every second. Silent hosts hold their slots for the whole
// 900 ms limit, so at the first rounds they alone could take every slot between two ticks.
TEST(intake, vip_devices_are_probed_every_second_among_silent_hosts) {
  struct {
    int vips;
    bool vips_answer;
    int silent;
    // For 100 silent hosts one round takes 100 x 0.9 s / 8, about 11.3 s. Three rounds would need
    // nearly 34 s, so two are asked for within the 31 s.
    size_t probes;  // of each silent host at least: more than the slots carry take a round each
    // Zero demands gaps of exactly one second, which the simulated clock allows. 150 devices going
    // through four slots at 1 ms each take about 38 ms, hence the 50 ms in the last row.
    std::chrono::milliseconds spread = 0ms;  // of a VIP device's starts around the second
  } cases[] = {{1, true, 7, 3},
               {1, true, 24, 3},
               {1, false, 24, 3},
               {1, true, 100, 2},
               {4, false, 60, 2},
               // Their starts spread as they go through the slots one after another, and the
               // last of each round misses the 31 s window; half of the slots are left to the
               // others.
               {150, true, 50, 3, 50ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vips << (c.vips_answer ? " answering" : " silent")
                                    << " VIP devices, " << c.silent << " silent hosts");
    monitor m = network_of(c.vips + c.silent);
    timed_work w(1ms);
    std::vector<std::string> vips, others;
    for (auto& [ip, d] : m.Devices) {
      // The first addresses in map order become VIP, and the flag is taken from the rest whatever
      // it was before.
      m.set_vip(d, int(vips.size()) < c.vips);
      (d.VIP ? vips : others).push_back(ip);
      if (!d.VIP || !c.vips_answer) w.silent.insert(ip);
    }
    w.run(m, 31);
    EXPECT_LE(w.most, 8u);
    for (const std::string& ip : vips) {
      const std::vector<steady_time>& starts = w.starts[ip];
      // The ticks run from 0 to 30 s, so a device probed on each of them has 31 starts.
      EXPECT_GE(starts.size(), c.spread > 0ms ? 30u : 31u) << ip;
      for (size_t i = 1; i < starts.size(); ++i) {
        auto gap = starts[i] - starts[i - 1];
        EXPECT_TRUE(gap >= 1s - c.spread && gap <= 1s + c.spread)
            << ip << ", probe " << i << ": " << (gap / 1ms) << " ms";
      }
    }
    // The others still get slots: a first probe 3 s before the second, 15 s before the third.
    for (const std::string& ip : others)
      EXPECT_GE(w.starts[ip].size(), c.probes) << ip;
  }
}

// Eight probe slots and two lookup slots that records what was started, in order.
struct recorded_slots : launcher {
  // The test sets probing before each result and so decides how many slots are free. No results
  // are produced here.
  size_t probing = 0, looking = 0;
  std::vector<std::string> probes, lookups;
  bool probe(const device& d) override {
    if (probing >= 8) return false;
    ++probing;
    probes.push_back(d.IP);
    return true;
  }
  bool lookup(const device& d) override {
    if (looking >= 2) return false;
    ++looking;
    lookups.push_back(d.IP);
    return true;
  }
  void finished(const result& r) override { --(r.dns ? looking : probing); }
  size_t free_probes() const override { return 8 - probing; }
};

// The pass after a result takes from what the tick listed. Each case changes the state between
// the tick and the results in a way such a list could miss; every result's pass must start what
// a walk of every device would, in due order: VIP devices first, then the earliest.
TEST(intake, a_result_pass_starts_what_a_walk_of_every_device_would) {
  struct step {
    std::chrono::milliseconds at;              // after the tick
    // Decides how far down the due order the pass gets. In the refused case one free slot at 400
    // ms goes to .12, one at 950 ms to .13, which was due earliest of the rest, and two at 960 ms
    // to .11 and .15.
    size_t free;                               // probe slots free once the result is taken
    std::vector<std::string> probes, lookups;  // started by this result's pass, in order
    // No device has this address by default, so the result only frees a slot and triggers a pass
    // without changing a record.
    const char* from = "192.168.1.99";         // whose result it is
    std::optional<scan> scanned = {};          // a scan taken just before the result
  };
  struct {
    const char* name;
    // Runs once, after the tick has made its list and before the first result; null where the
    // steps alone make the change.
    std::function<void(monitor&, session_state&)> between;  // after the tick
    std::vector<step> steps;
  } cases[] = {
      {"due between ticks: a VIP device not yet due holds up no other, then VIP first",
       nullptr,
       {{100ms, 3, {}, {}},
        {160ms, 3, {".13"}, {}},
        {400ms, 3, {".12", ".11"}, {}},
        {950ms, 1, {".15"}, {}}}},
      {"between ticks a VIP device waits for its time, the others are due with the slack",
       nullptr,
       {{260ms, 3, {".13", ".11"}, {}}, {310ms, 1, {".12"}, {}}}},
      {"refused a slot, a device stays ahead of later ones",
       nullptr,
       {{400ms, 1, {".12"}, {}}, {950ms, 1, {".13"}, {}}, {960ms, 2, {".11", ".15"}, {}}}},
      {"its own result after it became due",
       nullptr,
       {{400ms, 3, {".12", ".13", ".10"}, {}, "192.168.1.10"}}},
      {"gone",
       [](monitor& m, session_state&) { m.Devices.erase("192.168.1.13"); },
       {{400ms, 1, {".12"}, {}}}},
      {"next changed",
       [](monitor& m, session_state&) { m.due_at(m.Devices["192.168.1.13"], k_start.steady + 5s); },
       {{400ms, 1, {".12"}, {}}}},
      {"replaced after a MAC change: due at once and looked up",
       nullptr,
       {{100ms,
         2,
         {".15"},
         {".15"},
         "192.168.1.99",
         scan{{{"192.168.1.15", "00:1b:63:00:00:99"}}, "", false}},
        {400ms, 2, {".12", ".13"}, {}}}},
      {"added by a scan: looked up even without a probe slot",
       nullptr,
       {{100ms,
         0,
         {},
         {".50"},
         "192.168.1.99",
         scan{{{"192.168.1.50", "00:1b:63:00:00:50"}}, "", false}},
        {400ms, 2, {".12", ".50"}, {}}}},
      {"made VIP by its key",
       [](monitor& m, session_state& st) {
         // The key takes away the due time of 5 s, so .14 is started by the result at 100 ms
         // although the tick had no reason to list it.
         fake_jobs j;
         m.selected = "192.168.1.14";
         on_key(m, st, j, key{key::kind::character, U'v'});
       },
       {{100ms, 1, {".14"}, {}}}},
      {"offline, then back",
       nullptr,
       {{400ms, 2, {}, {}, "192.168.1.10", scan{{}, k_adapter_changed, true}},
        {500ms, 3, {}, {}},
        {600ms, 3, {".12", ".13", ".10"}, {}, "192.168.1.99", scan{}}}},
      {"a late tick: past the list's end the pass walks again",
       nullptr,
       {{1200ms, 8, {".12", ".13", ".11", ".15", ".16"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m = network_of(0);
    // Named, so that only the cases that make a record nameless look one up.
    std::pair<int, std::chrono::milliseconds> due[] = {{10, 2000ms}, {11, 300ms},  {12, 300ms},
                                                       {13, 200ms},  {14, 5000ms}, {15, 900ms},
                                                       {16, 1100ms}};
    // Offsets from the tick. .11 and .12 share 300 ms to show that VIP decides between equals. .13
    // is started at 160 ms but not at 100 ms, so a plain device may go a little early, while .12
    // as VIP is held back at 260 ms. .16 lies more than a second ahead and is reached only by the
    // late tick.
    for (auto [host, next] : due) {
      std::string ip = "192.168.1." + std::to_string(host);
      m.add(ip, "00:1b:63:00:00:" + std::to_string(host), k_start);
      m.Devices[ip].Name = "host" + std::to_string(host);
      // Has to come before due_at: becoming VIP by the v key clears the due time, and the table's
      // value must be the last one written.
      if (host == 12) m.set_vip(m.Devices[ip], true);
      m.due_at(m.Devices[ip], k_start.steady + next);
    }
    device& in_flight = m.Devices["192.168.1.10"];  // its probe started before the tick
    in_flight.busy = true;
    // Due between .13 at 200 ms and .11 at 300 ms, but held back while busy. When its own result
    // comes at 400 ms it takes the third slot, after .12 and .13.
    m.due_at(in_flight, k_start.steady + 250ms);
    recorded_slots w;
    // With every slot taken the tick can only note who will be due, and it starts nothing. What is
    // started later therefore comes from the passes after results.
    w.probing = 8;
    m.schedule(w, k_start);
    ASSERT_TRUE(w.probes.empty());
    session_state st;
    if (c.between) c.between(m, st);
    for (const step& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
      // One more than should remain busy, because on_result gives one slot back before its pass.
      // For 3 free slots probing is 6 and drops to 5; for none it is 9 and drops to 8, where probe
      // still refuses.
      w.probing = 8 - s.free + 1;
      w.probes.clear();
      w.lookups.clear();
      // The scan goes first, since it may replace the record. The serial is then read from the
      // record as it is now, so a result from a known device is not taken for a stale one.
      if (s.scanned) on_scan(m, st, settings{}, *s.scanned, k_start);
      auto it = m.Devices.find(s.from);
      result r{s.from, it == m.Devices.end() ? 0 : it->second.serial, 5, "", false};
      on_result(m, r, w, {k_start.wall, k_start.steady + s.at});
      std::vector<std::string> probes, lookups;
      // Shortens both lists to the last part of each address, as the table writes them. Their
      // order is kept, because the order of starts is part of what is compared.
      for (const auto& [got, want] : {std::pair{&w.probes, &probes}, {&w.lookups, &lookups}})
        for (const std::string& ip : *got)
          want->push_back(ip.substr(ip.rfind('.')));
      EXPECT_EQ(probes, s.probes);
      EXPECT_EQ(lookups, s.lookups);
    }
  }
}

TEST(intake, update_offer_install_and_failure) {
  monitor m;
  session_state st;
  fake_jobs j;
  // The third flag, off here, decides whether a release is staged without a key press; the
  // automatic settings further down turn it on.
  settings manual{false, false, false, true, ""};
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "");
  // A release with a version is an offer. Here it only puts up the banner and is kept in the
  // session state for the u key, while the empty one before left no trace.
  on_release(m, st, manual, j, release{"0.1.3", {}});
  EXPECT_EQ(m.update, "Update v0.1.3 available   u Install & restart");
  EXPECT_EQ(j.stages, 0);
  on_key(m, st, j, key{key::kind::character, U'u'});
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 1) << "a second u while verifying does nothing";
  EXPECT_EQ(m.update, "Verifying download...");
  m.demo = true;
  // The failure ends the staging and replaces the banner by a notice, but the release stays in the
  // session state, which is why u works again below.
  on_update_failure(m, error{"checksum mismatch"}, k_start.wall);
  EXPECT_FALSE(m.updating);
  EXPECT_EQ(m.update, "");
  EXPECT_EQ(m.notice, "Update check or install failed: checksum mismatch");
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 2) << "the pending release can be retried";
  settings automatic{false, false, true, true, ""};
  monitor a;
  session_state st2;
  // A fresh monitor and state, but the same job counter, so the third stage is this one, started
  // without a key.
  on_release(a, st2, automatic, j, release{"0.2", {}});
  EXPECT_EQ(a.update, "Verifying download...");
  EXPECT_EQ(j.stages, 3);
}

TEST(intake, an_offer_withdrawn_by_a_later_check_takes_its_banner_along) {
  monitor m;
  session_state st;
  fake_jobs j;
  settings manual{false, false, false, true, ""};
  on_release(m, st, manual, j, release{"0.1.3", {}});
  ASSERT_EQ(m.update, "Update v0.1.3 available   u Install & restart");
  // An empty release after an offer takes back both parts, the banner and the stored release. If
  // only the banner went, u would still install something no longer shown.
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "");
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 0) << "nothing is on offer";
  EXPECT_FALSE(m.updating);

  // A download that runs when the check finds the running version keeps its banner.
  on_release(m, st, manual, j, release{"0.1.3", {}});
  // Once u has started the staging, a later empty release must not touch the banner or the
  // updating flag, as both now tell of work in progress and not of an offer.
  on_key(m, st, j, key{key::kind::character, U'u'});
  ASSERT_EQ(j.stages, 1);
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "Verifying download...");
  EXPECT_TRUE(m.updating);
}

}  // namespace
}  // namespace quorvel
