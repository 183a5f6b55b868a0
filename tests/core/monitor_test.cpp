/*
 * Exercises the monitor from single samples up to whole scheduling rounds, with fixed times in
 * place of real clocks. Device records turn probe results into a health word, a window of samples
 * and a clean time; the monitor adds and replaces records, lists them as sorted rows, starts work
 * through a launcher and takes results back through accept. A fake launcher stands in for the
 * network, so a test itself hands in the results it wants. A record's serial ties a result to the
 * record it was started for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "core/monitor.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"
#include "support/print.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

// One fast reply makes the device answered, so that later misses read as loss or down instead of
// silent. It also leaves one sample in the window.
device answered_device() {
  device d;
  d.IP = "192.168.1.5";
  d.record(10, k_start.steady);
  return d;
}

TEST(record, health_words) {
  struct step {
    std::int64_t ms;
    health status;
    std::int64_t misses;
  };
  struct story {
    const char* name;
    bool answered;
    std::vector<step> steps;
  };
  // The rules behind the steps: a reply below 100 ms is ok and one from 100 ms on is slow, and
  // both set the misses back to 0. For a device that has answered, misses 1 and 2 are loss and
  // from the third on down. One that has not answered stays silent however many it misses.
  const story stories[] = {
      {"fast and slow boundary",
       false,
       {{99, health::ok, 0}, {100, health::slow, 0}, {0, health::ok, 0}}},
      {"loss then down",
       true,
       {{-1, health::loss, 1},
        {-1, health::loss, 2},
        {-1, health::down, 3},
        {-1, health::down, 4},
        {500, health::slow, 0}}},
      {"never answered is silent",
       false,
       {{-1, health::silent, 1},
        {-1, health::silent, 2},
        {5, health::ok, 0},
        {-1, health::loss, 1}}},
      // An unavailable probe shows Error but keeps the count, so the next miss continues it.
      {"error keeps misses",
       true,
       {{-1, health::loss, 1},
        {-1, health::loss, 2},
        {-1, health::down, 3},
        {k_unavailable, health::error, 3},
        {-1, health::down, 4},
        {k_refused, health::error, 4},
        {-1, health::down, 5}}},
  };
  for (const story& s : stories) {
    SCOPED_TRACE(s.name);
    device d;
    if (s.answered) d = answered_device();
    // Taken after the helper has run, because an answered device starts with one sample and not
    // with none.
    size_t samples = d.samples.size();
    for (const step& st : s.steps) {
      d.record(st.ms, k_start.steady);
      // Unavailable and refused results say nothing about the device, so they leave no sample;
      // every other step adds exactly one.
      if (!unavailable(st.ms)) ++samples;
      EXPECT_EQ(d.status, st.status) << st.ms;
      EXPECT_EQ(d.misses, st.misses) << st.ms;
      EXPECT_EQ(d.samples.size(), samples);
    }
  }
}

TEST(record, window_holds_newest_sixty) {
  device d;
  for (int i = 0; i < 61; ++i)
    d.record(i, k_start.steady);
  // Values 0 to 60 are 61 samples, one more than fits, so only the oldest, 0, has gone.
  ASSERT_EQ(d.samples.size(), 60u);
  EXPECT_EQ(d.samples.front(), 1);
  EXPECT_EQ(d.samples.back(), 60);
}

TEST(record, window_filled_any_way_keeps_the_newest_sixty_in_order) {
  std::vector<std::int64_t> hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i)
    hundred[i] = std::int64_t(i);
  struct fill_case {
    const char* name;
    std::function<void(sample_window&)> fill;
    std::vector<std::int64_t> want;
  };
  // Of the values 0 to 99, those from index 40 on: 40 to 99.
  const std::vector<std::int64_t> last_sixty(hundred.begin() + 40, hundred.end());
  const fill_case cases[] = {
      {"list",
       [](sample_window& w) {
         w = {12, -1, 8};
       },
       {12, -1, 8}},
      {"copies", [](sample_window& w) { w.assign(70, 5); }, std::vector<std::int64_t>(60, 5)},
      {"range", [&](sample_window& w) { w.assign(hundred.begin(), hundred.end()); }, last_sixty},
      {"pushes",
       [&](sample_window& w) {
         for (auto v : hundred)
           w.push_back(v);
       },
       last_sixty},
      {"oldest taken",
       [](sample_window& w) {
         w = {1, 2, 3};
         w.pop_front();
       },
       {2, 3}},
      {"refilled",
       [](sample_window& w) {
         w.assign(60, 9);
         // A short list assigned over a full window must replace it, leaving one sample and none
         // of the sixty nines.
         w = {4};
       },
       {4}},
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(c.name);
    device d;
    c.fill(d.samples);
    // Iteration, front, back and indexing are each compared with the same list, since all of them
    // must count from the oldest sample wherever the window keeps it.
    EXPECT_EQ(std::vector<std::int64_t>(d.samples.begin(), d.samples.end()), c.want);
    ASSERT_EQ(d.samples.size(), c.want.size());
    EXPECT_EQ(d.samples.front(), c.want.front());
    EXPECT_EQ(d.samples.back(), c.want.back());
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(d.samples[i], c.want[i]) << i;
    // A copied record holds its own window.
    device copy = d;
    // Pushing into the original after the copy would show up in the copy if the two shared
    // storage.
    d.samples.push_back(-7);
    EXPECT_EQ(std::vector<std::int64_t>(copy.samples.begin(), copy.samples.end()), c.want);
  }
}

TEST(record, clean_time_starts_at_first_fast_reply) {
  device d;
  d.record(5, k_start.steady);
  d.record(5, k_start.steady + 10s);
  // The second fast reply, ten seconds later, must not move the start of the clean time.
  EXPECT_EQ(d.since, k_start.steady);
  EXPECT_EQ(d.uptime(k_start.steady), "0s");
  EXPECT_EQ(d.uptime(k_start.steady + 1h), "1h0m0s");
  // A slow reply still is a reply, but it ends the clean time, so the uptime becomes "-" and not a
  // shorter duration.
  d.record(150, k_start.steady + 20s);
  EXPECT_EQ(d.uptime(k_start.steady + 30s), "-");
  d.record(k_unavailable, k_start.steady);
  EXPECT_FALSE(d.since);
}

TEST(uptime, texts) {
  struct {
    std::chrono::seconds elapsed;
    const char* text;
  } cases[] = {{0s, "0s"},      {45s, "45s"},      {59s, "59s"},      {60s, "1m0s"},
               {725s, "12m5s"}, {3599s, "59m59s"}, {3600s, "1h0m0s"}, {93789s, "26h3m9s"}};
  // The extra 900 ms must not round up: 59.9 seconds still reads "59s". Hours do not turn into
  // days either, so 93789 s is 26h3m9s.
  device d;
  d.since = k_start.steady;
  for (const auto& c : cases)
    EXPECT_EQ(d.uptime(k_start.steady + c.elapsed + 900ms), c.text);
}

// Sixty fast replies with `misses` of them turned into misses, spread out, the newest a reply.
std::vector<std::int64_t> sixty_with(int misses) {
  std::vector<std::int64_t> out(60, 7);
  // Steps of 19 put the misses at 0, 19, 38 and 57. That allows at most 4 misses: a fifth would be
  // written at 76, past the end, while the newest sample at 59 stays a reply.
  for (int i = 0; i < misses; ++i)
    out[size_t(i) * 19] = -1;
  return out;
}

TEST(metrics, round_trip_and_loss) {
  struct {
    const char* name;
    std::vector<std::int64_t> samples;
    bool answered;
    const char* rtt;
    const char* loss;
  } cases[] = {
      {"empty", {}, true, "-", "-"},
      {"never answered", {-1, -1}, false, "-", "-"},
      {"newest reply", {-1, 12}, true, "12ms", "50%"},
      {"zero ms", {0}, true, "0ms", "0%"},
      {"newest miss", {5, -1}, true, "-", "50%"},
      // An exact half rounds to the even neighbour.
      {"one in eight", {1, 1, 1, 1, 1, 1, 1, -1}, true, "-", "12%"},
      {"three in sixty", sixty_with(3), true, "7ms", "5%"},
      {"one in sixty", sixty_with(1), true, "7ms", "2%"},
  };
  // The round trip comes from the newest sample alone, so a miss there shows "-" whatever came
  // before. The loss is the share of misses in the window: 1 of 60 is 1.67 and shows 2%, while 1
  // of 8 is 12.5 and goes to the even 12%. Without any answer or any samples both texts are "-".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device d;
    d.Answered = c.answered;
    d.samples.assign(c.samples.begin(), c.samples.end());
    EXPECT_EQ(d.metrics(), std::make_pair(std::string(c.rtt), std::string(c.loss)));
  }
}

// Messages of the event lines, without their time stamps.
std::vector<std::string> messages(const monitor& m) {
  // The message starts after the first double space of a line. Later double spaces, such as those
  // before a health change, stay part of it.
  std::vector<std::string> out;
  for (const std::string& line : m.events)
    out.push_back(line.substr(line.find("  ") + 2));
  return out;
}

TEST(log, keeps_lines_to_write_outside_demo) {
  struct {
    const char* name;
    bool demo;
    size_t unwritten;
  } cases[] = {{"real", false, 4}, {"demo", true, 0}};
  // The four lines are one discovery, the logged text, and two for the changed MAC, which logs the
  // change and then a new discovery.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m;
    m.demo = c.demo;
    m.add("192.168.1.5", "", k_start);
    m.log("second\tline", k_start.wall);
    m.add("192.168.1.5", "00:11:22:33:44:55", k_start);  // fills in the MAC: no event
    m.add("192.168.1.5", "66:77:88:99:aa:bb", k_start);
    ASSERT_EQ(m.events.size(), 4u);
    ASSERT_EQ(m.unwritten.size(), c.unwritten);
    // The lines to write are the kept lines themselves, in the same order.
    for (size_t i = 0; i < m.unwritten.size(); ++i)
      EXPECT_EQ(m.unwritten[i], m.events[i]);
  }
}

TEST(add, events_and_replacement) {
  monitor m;
  m.demo = true;
  m.add("192.168.1.5", "", k_start);
  EXPECT_EQ(messages(m), std::vector<std::string>{"192.168.1.5 discovered "});
  // Cleared by hand so that the next add shows by itself whether it changed anything; a repeated
  // address without a MAC must not.
  m.dirty = false;
  m.add("192.168.1.5", "", k_start);
  EXPECT_FALSE(m.dirty);
  m.add("192.168.1.5", "00:11:22:33:44:55", k_start);
  EXPECT_TRUE(m.dirty);
  EXPECT_EQ(m.events.size(), 1u) << "filling in a MAC logs nothing";
  m.Devices["192.168.1.5"].Name = "cam";
  m.Devices["192.168.1.5"].VIP = true;
  auto old = m.Devices["192.168.1.5"].serial;
  m.add("192.168.1.5", "00:11:22:33:44:55", k_start);
  EXPECT_EQ(m.events.size(), 1u);
  m.add("192.168.1.5", "66:77:88:99:aa:bb", k_start + 5s);
  EXPECT_EQ(messages(m), (std::vector<std::string>{"192.168.1.5 discovered ",
                                                   "192.168.1.5 MAC changed, starting new history",
                                                   "192.168.1.5 discovered 66:77:88:99:aa:bb"}));
  // Looked up again only now, because the add above put a new record in place of the old one.
  // Name, VIP mark and first-seen time start afresh with it.
  const device& d = m.Devices["192.168.1.5"];
  EXPECT_EQ(d.Name, "");
  EXPECT_FALSE(d.VIP);
  EXPECT_EQ(d.Link, "Unknown");
  EXPECT_EQ(d.First, k_start.wall + 5s);
  // A new serial lets accept tell late results for the old record from those for the new one, as
  // the address is the same for both.
  EXPECT_NE(d.serial, old);
}

// Fills the map directly instead of through add, so no events are logged. The hosts hold the
// awkward cases: two names that differ only in case, two empty names, a link word that no filter
// knows, and each combination of favourite and VIP.
monitor with_devices() {
  monitor m;
  m.demo = true;
  struct {
    const char* ip;
    const char* name;
    const char* link;
    const char* mac;
    bool star, vip;
  } hosts[] = {
      {"192.168.1.10", "camera-01", "Ethernet", "", false, false},
      {"192.168.1.9", "Camera-01", "Wi-Fi", "", true, false},
      {"192.168.1.100", "", "Unknown", "", false, true},
      {"192.168.1.2", "alpha", "Ethernet", "", true, true},
      {"192.168.1.3", "", "Wired", "", false, false},
  };
  for (const auto& h : hosts) {
    device& d = m.Devices[h.ip];
    d.IP = h.ip;
    d.Name = h.name;
    d.Link = h.link;
    d.MAC = h.mac;
    d.Star = h.star;
    d.VIP = h.vip;
  }
  return m;
}

std::vector<std::string> ips(const std::vector<device*>& rows) {
  std::vector<std::string> out;
  for (const device* d : rows)
    out.push_back(d->IP);
  return out;
}

TEST(rows, orders_and_filters) {
  // The enums are given as plain numbers, so reordering their enumerators would change what these
  // cases test. Order 3 puts VIPs first, then favourites, then the rest, by address within each
  // group. The stars view keeps a device that is either a favourite or VIP.
  struct {
    sort_order order;
    link_filter filter;
    bool stars;
    std::vector<std::string> expected;
  } cases[] = {
      {sort_order(0),
       link_filter(0),
       false,
       {"192.168.1.2", "192.168.1.3", "192.168.1.9", "192.168.1.10", "192.168.1.100"}},
      // Nameless first; names equal but for case fall back to the address.
      {sort_order(1),
       link_filter(0),
       false,
       {"192.168.1.3", "192.168.1.100", "192.168.1.2", "192.168.1.9", "192.168.1.10"}},
      {sort_order(3),
       link_filter(0),
       false,
       {"192.168.1.2", "192.168.1.100", "192.168.1.9", "192.168.1.3", "192.168.1.10"}},
      {sort_order(0), link_filter(1), false, {"192.168.1.2", "192.168.1.10"}},
      {sort_order(0), link_filter(2), false, {"192.168.1.9"}},
      // A link word outside the table is visible only under All.
      {sort_order(0), link_filter(3), false, {"192.168.1.100"}},
      {sort_order(0), link_filter(0), true, {"192.168.1.2", "192.168.1.9", "192.168.1.100"}},
      {sort_order(0), link_filter(3), true, {"192.168.1.100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << int(c.order) << " filter " << int(c.filter));
    monitor m = with_devices();
    m.Order = c.order;
    m.Filter = c.filter;
    m.stars = c.stars;
    EXPECT_EQ(ips(m.rows()), c.expected);
  }
}

TEST(rows, manufacturer_order_by_bytes_then_address) {
  monitor m = with_devices();
  m.Devices["192.168.1.9"].MAC = "02:00:00:00:00:01";  // locally administered: "Private MAC"
  m.Order = sort_order::manufacturer;
  auto list = ips(m.rows());
  // "Private MAC" sorts before "Unknown"; the rest are Unknown, by address.
  EXPECT_EQ(list.front(), "192.168.1.9");
  // Starts at the second row: the private MAC at .9 heads the list out of address order.
  EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end(), [](auto& a, auto& b) {
    return parse_ipv4(a).value() < parse_ipv4(b).value();
  }));
}

// The rows as the rules give them, worked out from scratch.
std::vector<std::string> rows_by_the_rules(const monitor& m) {
  // Builds and sorts a new list on every call and keeps nothing between calls, so it can serve as
  // the yardstick for rows(), whose result must not depend on what it was asked before.
  std::vector<const device*> kept;
  for (const auto& [ip, d] : m.Devices) {
    if (m.Filter != link_filter::all && d.Link != name(m.Filter)) continue;
    if (!m.stars || d.Star || d.VIP) kept.push_back(&d);
  }
  // Addresses compare as numbers, which puts .9 before .10; as text it would be the other way
  // round. Each IP must parse, or value() throws.
  auto address = [](const device* d) { return parse_ipv4(d->IP).value(); };
  std::sort(kept.begin(), kept.end(), [&](const device* a, const device* b) {
    switch (m.Order) {
      case sort_order::name:
        if (lower(a->Name) != lower(b->Name)) return lower(a->Name) < lower(b->Name);
        break;
      case sort_order::manufacturer:
        if (vendor(a->MAC) != vendor(b->MAC)) return vendor(a->MAC) < vendor(b->MAC);
        break;
      case sort_order::vip:
        if (a->VIP != b->VIP) return a->VIP;
        if (a->Star != b->Star) return a->Star;
        break;
      case sort_order::ip: break;
    }
    // The tie-break for every order. Addresses differ between devices, so the order is total and
    // std::sort, which is not stable, can give only one result.
    return address(a) < address(b);
  });
  std::vector<std::string> out;
  for (const device* d : kept)
    out.push_back(d->IP);
  return out;
}

TEST(rows, follow_every_change_after_a_frame) {
  // The changes write straight to the fields or the map without telling the monitor, so rows() has
  // to notice each of them by itself. Some are chosen to be easy to miss: a replaced device leaves
  // the count and the addresses as they were, and a name can change with its length kept.
  struct {
    const char* name;
    std::function<void(monitor&)> change;
  } cases[] = {
      {"a name", [](monitor& m) { m.Devices["192.168.1.3"].Name = "Zed"; }},
      {"a name's case", [](monitor& m) { m.Devices["192.168.1.9"].Name = "CAMERA-00"; }},
      {"a name of another length", [](monitor& m) { m.Devices["192.168.1.2"].Name = "b"; }},
      {"a MAC from the list",
       [](monitor& m) { m.Devices["192.168.1.10"].MAC = "00:1b:63:00:00:01"; }},
      {"a private MAC", [](monitor& m) { m.Devices["192.168.1.100"].MAC = "02:00:00:00:00:01"; }},
      {"a VIP mark", [](monitor& m) { m.Devices["192.168.1.3"].VIP = true; }},
      {"a favourite mark", [](monitor& m) { m.Devices["192.168.1.2"].Star = false; }},
      {"a link", [](monitor& m) { m.Devices["192.168.1.9"].Link = "Ethernet"; }},
      {"the saved-only view", [](monitor& m) { m.stars = !m.stars; }},
      {"the filter", [](monitor& m) { m.Filter = next(m.Filter); }},
      {"the order", [](monitor& m) { m.Order = next(m.Order); }},
      {"a new device",
       [](monitor& m) {
         device& d = m.Devices["192.168.1.1"];
         d.IP = "192.168.1.1";
         d.Name = "aardvark";
         d.MAC = "00:1b:63:00:00:02";
         d.Link = "Ethernet";
         d.VIP = true;
       }},
      {"a device gone", [](monitor& m) { m.Devices.erase("192.168.1.2"); }},
      {"a device replaced",
       [](monitor& m) {
         m.Devices.erase("192.168.1.10");
         device& d = m.Devices["192.168.1.10"];
         d.IP = "192.168.1.10";
         d.Link = "Ethernet";
         d.Name = "zz";
         d.MAC = "02:00:00:00:00:02";
       }},
  };
  for (const auto& c : cases) {
    for (int order = 0; order < 4; ++order) {
      SCOPED_TRACE(testing::Message() << c.name << ", order " << order);
      monitor m = with_devices();
      m.Devices["192.168.1.9"].MAC = "00:1b:63:00:00:03";
      m.Order = sort_order(order);
      // Under the filter for all links, a changed link would not alter the rows. With the Ethernet
      // filter, .9 moves from hidden to shown.
      m.Filter = c.name == std::string("a link") ? link_filter::ethernet : link_filter::all;
      // This first call is part of the test: it makes an order that the change below then puts out
      // of date.
      ASSERT_EQ(ips(m.rows()), rows_by_the_rules(m));
      c.change(m);
      EXPECT_EQ(ips(m.rows()), rows_by_the_rules(m));
      EXPECT_EQ(ips(m.rows()), rows_by_the_rules(m)) << "and in the frame after";
      // The same change after frames in every order: each order made before it is out of date.
      monitor cycled = with_devices();
      cycled.Devices["192.168.1.9"].MAC = "00:1b:63:00:00:03";
      cycled.Filter = c.name == std::string("a link") ? link_filter::ethernet : link_filter::all;
      for (int o = 0; o < 4; ++o) {
        // Visits all four orders and ends on `order` itself, since o = 3 gives order + 4. For
        // order 2 that is 3, 0, 1, 2, and the loop after the change starts again at 2.
        cycled.Order = sort_order((order + 1 + o) % 4);
        ASSERT_EQ(ips(cycled.rows()), rows_by_the_rules(cycled));
      }
      c.change(cycled);
      for (int o = 0; o < 4; ++o) {
        cycled.Order = sort_order((order + o) % 4);
        EXPECT_EQ(ips(cycled.rows()), rows_by_the_rules(cycled)) << "then in order " << o;
      }
    }
  }
}

// Each monitor counts its own derivations of row keys, so two monitors that made the same
// orders hold keys of the same generations: a record copied from one into the other must still
// be sorted by what it holds.
TEST(rows, a_record_copied_from_another_monitor_sorts_by_its_fields) {
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    monitor from = with_devices(), to = with_devices();
    // A name that differs from the one it replaces only after the first eight bytes, and so
    // sorts the record before 192.168.1.9 ("Camera-01").
    device& moved = from.Devices["192.168.1.10"];
    moved.Name = "camera-00";
    from.Order = to.Order = sort_order(order);
    ASSERT_EQ(ips(from.rows()), rows_by_the_rules(from));
    ASSERT_EQ(ips(to.rows()), rows_by_the_rules(to));
    // The address, the device count and the view settings of `to` stay the same, so only the
    // contents of the record show that its rows are out of date.
    to.Devices["192.168.1.10"] = moved;
    EXPECT_EQ(ips(to.rows()), rows_by_the_rules(to));
  }
}

TEST(rows, selection_falls_back_to_first_row) {
  monitor m = with_devices();
  m.selected = "192.168.1.9";
  // By address the rows are .2, .3, .9, .10 and .100, so .9 is at index 2.
  EXPECT_EQ(m.normalise(m.rows()), 2u);
  m.Filter = link_filter::ethernet;
  // .9 is on Wi-Fi and drops out, so the selection moves to the first row left, .2, and does not
  // keep a hidden address.
  EXPECT_EQ(m.normalise(m.rows()), 0u);
  EXPECT_EQ(m.selected, "192.168.1.2");
  m.stars = true;
  m.Filter = link_filter::unknown;
  m.Devices.erase("192.168.1.100");
  // The only device with an unknown link has just been erased, so there is no first row to fall
  // back to and the selection becomes empty. The returned index is not checked, as it would point
  // at nothing.
  m.normalise(m.rows());
  EXPECT_EQ(m.selected, "");
}

// A launcher with a fixed number of free slots that records what it started.
struct fake_work : launcher {
  size_t probe_slots = 8, lookup_slots = 2;
  size_t probing = 0, looking = 0;  // slots in use
  std::vector<std::string> probes, lookups;
  // Refuses when full and then records nothing. An accepted probe holds its slot until finished()
  // is called with a probe result.
  bool probe(const device& d) override {
    if (probing >= probe_slots) return false;
    ++probing;
    probes.push_back(d.IP);
    return true;
  }
  bool lookup(const device& d) override {
    if (looking >= lookup_slots) return false;
    ++looking;
    lookups.push_back(d.IP);
    return true;
  }
  // The dns flag says which kind of slot to free. Call it only for work that was started, because
  // the counters are unsigned and would wrap below zero.
  void finished(const result& r) override { --(r.dns ? looking : probing); }
  size_t free_probes() const override { return probe_slots - probing; }
};

// Goes through add, unlike with_devices, so the records are made as in real use. `vips` holds
// positions and not addresses: 5 marks 192.168.1.15. Events from the setup are cleared at the end
// so that tests see only their own.
monitor real_monitor(int count, std::set<int> vips = {}) {
  monitor m;
  m.net.IP = "192.168.1.1";
  for (int i = 0; i < count; ++i) {
    m.add("192.168.1." + std::to_string(10 + i), "", k_start);
    if (vips.contains(i)) m.set_vip(m.Devices["192.168.1." + std::to_string(10 + i)], true);
  }
  m.events.clear();
  m.unwritten.clear();
  return m;
}

TEST(schedule, slots_bound_the_work_and_vip_goes_first) {
  monitor m = real_monitor(20, {5, 12, 19});
  // Due since the round before, so that all are due together.
  const steady_time before = k_start.steady - 3s;
  // The other devices have been due for three seconds longer than the VIPs, so a schedule that
  // went by due time alone would give them the eight slots and leave the VIPs waiting.
  for (auto& [ip, d] : m.Devices)
    if (!d.VIP) m.due_at(d, before);
  fake_work w;
  m.schedule(w, k_start);
  ASSERT_EQ(w.probes.size(), 8u);
  for (const char* vip : {"192.168.1.15", "192.168.1.22", "192.168.1.29"})
    EXPECT_NE(std::find(w.probes.begin(), w.probes.end(), vip), w.probes.end()) << vip;
  EXPECT_EQ(w.lookups.size(), 2u);
  EXPECT_EQ(m.tick, 1);
  size_t busy = 0, due = 0;
  for (auto& [ip, d] : m.Devices) {
    busy += d.busy;
    due += d.next == before;
  }
  EXPECT_EQ(busy, 8u);
  // 17 devices are not VIP; the three VIPs take three of the 8 slots, so 5 of the 17 start and 12
  // wait.
  EXPECT_EQ(due, 12u) << "devices without a slot keep their old next";
  // Busy devices are not probed again; the waiting ones get the free slots.
  fake_work next;
  // A new launcher has free slots again, but the busy marks are in the device records, so the
  // eight started above are passed over and 8 of the 12 waiting ones start.
  m.schedule(next, k_start + 1s);
  EXPECT_EQ(next.probes.size(), 8u);
  for (const std::string& ip : next.probes)
    EXPECT_EQ(std::count(w.probes.begin(), w.probes.end(), ip), 0);
}

TEST(schedule, intervals_follow_the_word_at_start) {
  // The time to the next probe is set when a probe starts, from the state the device has then. VIP
  // comes before the health word: a silent VIP is probed after 1 s, any other silent device only
  // after 15 s.
  struct {
    const char* name;
    bool vip;
    health status;
    std::chrono::seconds interval;
  } cases[] = {{"vip", true, health::silent, 1s},
               {"silent", false, health::silent, 15s},
               {"waiting", false, health::none, 3s},
               {"error", false, health::error, 3s},
               {"down", false, health::down, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m = real_monitor(1);
    device& d = m.Devices.begin()->second;
    m.set_vip(d, c.vip);
    d.status = c.status;
    d.Name = "named";
    fake_work w;
    m.schedule(w, k_start);
    EXPECT_EQ(d.next, k_start.steady + c.interval);
    EXPECT_TRUE(w.lookups.empty()) << "named devices are not looked up";
  }
}

TEST(schedule, due_with_slack_and_nothing_while_offline) {
  monitor m = real_monitor(1);
  device& d = m.Devices.begin()->second;
  d.Name = "x";
  // A device counts as due slightly early: 60 ms ahead is still too soon, while 40 ms ahead is
  // close enough.
  m.due_at(d, k_start.steady + 60ms);
  fake_work w;
  m.schedule(w, k_start);
  EXPECT_TRUE(w.probes.empty());
  m.due_at(d, k_start.steady + 40ms);
  m.offline = true;
  m.schedule(w, k_start);
  EXPECT_TRUE(w.probes.empty());
  m.offline = false;
  // The same moment as the offline call. The probe starts now, so being offline neither used up
  // the due time nor pushed it back.
  m.schedule(w, k_start);
  EXPECT_EQ(w.probes.size(), 1u);
}

TEST(schedule, lookups_wait_ten_minutes) {
  monitor m = real_monitor(1);
  device& d = m.Devices.begin()->second;
  fake_work w;
  m.schedule(w, k_start);
  ASSERT_EQ(w.lookups.size(), 1u);
  // The empty name leaves the device nameless, so it still needs a lookup and only the waiting
  // time holds the next one back.
  m.accept({d.IP, d.serial, 0, "", true}, k_start);
  // Ends the probe, so that the device is not busy and the round five minutes later can take it up
  // again.
  m.accept({d.IP, d.serial, 3, "", false}, k_start);
  m.schedule(w, k_start + 5min);
  EXPECT_EQ(w.lookups.size(), 1u);
  m.accept({d.IP, d.serial, 3, "", false}, k_start);
  m.schedule(w, k_start + 10min + 1s);
  // The second lookup takes the last of the fake's two slots, because the test does not call
  // finished() to free the first.
  EXPECT_EQ(w.lookups.size(), 2u);
}

TEST(accept, names_health_changes_and_stale_results) {
  monitor m = real_monitor(1);
  device& d = m.Devices.begin()->second;
  d.VIP = true;
  // Set by hand, as no probe was started here. The name result must leave it alone and the probe
  // result must clear it.
  d.busy = true;
  m.dirty = false;
  m.accept({d.IP, d.serial, 0, "cam.local", true}, k_start);
  EXPECT_EQ(d.Name, "cam.local");
  EXPECT_TRUE(d.busy) << "a name result leaves busy alone";
  EXPECT_TRUE(m.dirty);
  m.accept({d.IP, d.serial, 4, "", false}, k_start);
  EXPECT_FALSE(d.busy);
  // A change of health gives a notice with a VIP mark, address, name and both words, and the same
  // text goes to the events.
  EXPECT_EQ(m.notice, "VIP 192.168.1.10 cam.local  Waiting -> OK");
  EXPECT_EQ(messages(m).back(), m.notice);
  size_t events = m.events.size();
  m.accept({d.IP, d.serial, 5, "", false}, k_start);
  EXPECT_EQ(m.events.size(), events) << "an unchanged word logs nothing";
  // A miss would turn OK into Loss if it were applied; the serial does not match, so the word
  // stays.
  m.accept({d.IP, d.serial + 1, -1, "", false}, k_start);
  EXPECT_EQ(d.status, health::ok) << "a result for another record is dropped";
  d.VIP = false;
  d.Name.clear();
  m.accept({d.IP, d.serial, -1, "", false}, k_start);
  // Three spaces: one after the address, then the empty name, then the two that stand before the
  // words.
  EXPECT_EQ(m.notice, "192.168.1.10   OK -> Loss");
}

TEST(accept, counts_probe_results_per_record) {
  monitor m = real_monitor(1);
  device& d = m.Devices.begin()->second;
  struct {
    result r;
    probe_counts after;
  } steps[] = {
      {{d.IP, d.serial, 12, "", false}, {1, 1, 0}},
      {{d.IP, d.serial, -1, "", false}, {2, 1, 1}},
      // No probe went out: not sent, although the word becomes Error.
      {{d.IP, d.serial, k_unavailable, "", false}, {2, 1, 1}},
      {{d.IP, d.serial, 0, "name.lan", true}, {2, 1, 1}},
      {{d.IP, d.serial + 7, 5, "", false}, {2, 1, 1}},
      {{d.IP, d.serial, 150, "", false}, {3, 2, 1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.r.ms) + (s.r.dns ? " name" : ""));
    m.accept(s.r, k_start);
    EXPECT_EQ((std::array{d.probes.sent, d.probes.answered, d.probes.missed}),
              (std::array{s.after.sent, s.after.answered, s.after.missed}));
  }
  // A new record behind the address starts counting afresh.
  m.add(d.IP, "00:1b:63:00:00:99", k_start);
  // The add before this only fills in the empty MAC and keeps the record; it takes this second,
  // different MAC to replace it.
  m.add(d.IP, "00:1b:63:00:00:98", k_start);
  EXPECT_EQ(m.Devices.begin()->second.probes.sent, 0u);
}

TEST(schedule, demo_outcomes_per_tick) {
  monitor m;
  m.demo = true;
  m.add("192.168.1.23", "", k_start);
  m.add("192.168.1.24", "", k_start);
  m.add("192.168.1.28", "", k_start);
  // Without this mark the misses of .23 would read as silent and not as loss and down.
  m.Devices["192.168.1.23"].Answered = true;
  m.Devices["192.168.1.28"].Expected = true;
  fake_work w;
  std::vector<health> words;
  // In demo mode schedule records a made-up result at once, so each round can be checked right
  // after its call and the launcher gets no probes. The sample of .24 runs from 1 to 6 and starts
  // over: round 0 gives 1, round 5 gives 6, round 6 gives 1 again.
  for (int t = 0; t < 17; ++t) {
    m.schedule(w, k_start + std::chrono::seconds(t));
    words.push_back(m.Devices["192.168.1.23"].status);
    EXPECT_EQ(m.Devices["192.168.1.24"].samples.back(), t % 6 + 1);
    // The show's stagebox never answers.
    EXPECT_EQ(m.Devices["192.168.1.28"].samples.back(), -1);
    // An expected device that has not answered reads as missing, where any other would be silent.
    EXPECT_EQ(m.Devices["192.168.1.28"].status, health::missing);
  }
  EXPECT_TRUE(w.probes.empty());
  EXPECT_EQ(
      std::vector<health>(words.begin(), words.begin() + 5),
      (std::vector<health>{health::loss, health::loss, health::down, health::down, health::ok}));
  // Four misses and then a reply open the run, and the seventeenth round shows loss again, as a
  // new first miss does.
  EXPECT_EQ(words[16], health::loss);
}

}  // namespace
}  // namespace quorvel
