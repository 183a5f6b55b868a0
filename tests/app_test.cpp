#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <thread>

#include "crew.hpp"
#include "demo.hpp"
#include "discovery.hpp"
#include "environment.hpp"
#include "mailbox.hpp"
#include "options.hpp"
#include "print.hpp"
#include "session.hpp"
#include "startup.hpp"
#include "workers.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

constexpr const char* k_metrics_form =
    "-metrics needs ADDR:PORT: an IPv4 address and a port from 1 to 65535, such as "
    "127.0.0.1:19120";

TEST(options, parsing) {
  struct {
    std::vector<std::string> args;
    const char* complaint;  // nullptr: parses
  } cases[] = {
      {{"-demo", "-interface", "eth0", "-location=1,2"}, nullptr},
      {{"--demo", "-local=true", "-auto-update=false"}, nullptr},
      {{"-demo", "rest", "-bogus"}, nullptr},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-interface"}, "flag needs an argument: -interface"},
      {{"-demo=maybe"}, "invalid boolean value \"maybe\" for -demo"},
      {{"---demo"}, "bad flag syntax: ---demo"},
      // Control characters are escaped, so every complaint stays on one line.
      {{"-demo=a\nb"}, "invalid boolean value \"a\\nb\" for -demo"},
      {{"-x\ty\x1b[2J"}, "flag provided but not defined: -x\\ty\\x1b[2J"},
      {{"--=\r"}, "bad flag syntax: --=\\r"},
      {{"-caf\xc3\xa9"}, "flag provided but not defined: -caf\xc3\xa9"},
      {{"-bell", "all"}, nullptr},
      {{"-bell=off", "-bell=vip"}, nullptr},
      {{"-bell=loud"}, "invalid value \"loud\" for flag -bell: want off, vip or all"},
      {{"-bell", ""}, "invalid value \"\" for flag -bell: want off, vip or all"},
      {{"-bell=VIP"}, "invalid value \"VIP\" for flag -bell: want off, vip or all"},
      {{"-on-event", "/usr/local/bin/page me"}, nullptr},
      {{"-metrics", "127.0.0.1:19120", "-demo"}, nullptr},
      {{"-metrics="}, nullptr},
      // Only its form is checked here: whether it can be bound shows at start-up.
      {{"-metrics", "192.0.2.1:65535"}, nullptr},
      {{"-metrics", "localhost:19120"}, k_metrics_form},
      {{"-metrics=127.0.0.1"}, k_metrics_form},
      {{"--metrics=127.0.0.1:0"}, k_metrics_form},
      {{"-metrics", "127.0.0.1:65536"}, k_metrics_form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    parsed p = parse_options(c.args);
    if (c.complaint) {
      ASSERT_TRUE(std::holds_alternative<usage_error>(p));
      EXPECT_EQ(std::get<usage_error>(p).complaint, c.complaint);
    } else {
      EXPECT_TRUE(std::holds_alternative<options>(p));
    }
  }
  auto o = std::get<options>(parse_options({"-demo", "-interface", "eth0", "-location=1,2"}));
  EXPECT_TRUE(o.demo);
  EXPECT_EQ(o.interface, "eth0");
  EXPECT_EQ(o.location, "1,2");
  auto off = std::get<options>(parse_options({"--demo", "-local=true", "-auto-update=false"}));
  EXPECT_TRUE(off.demo && off.local && !off.auto_update);
  EXPECT_TRUE(std::holds_alternative<help_request>(parse_options({"-list", "-h"})));
  EXPECT_TRUE(std::holds_alternative<help_request>(parse_options({"--help"})));
}

TEST(options, usage_lists_options_alphabetically) {
  EXPECT_EQ(usage("./quorvel"),
            "Usage of ./quorvel:\n"
            "  -auto-update\n"
            "    \tinstall signed updates and restart automatically\n"
            "  -bell string\n"
            "    \tring the bell when a device enters Down: off, vip or all (default vip; off with "
            "-demo)\n"
            "  -demo\n"
            "    \toffline sample data\n"
            "  -devices string\n"
            "    \tmonitor only these comma-separated local IPv4 addresses\n"
            "  -headless\n"
            "    \trun without a terminal until stopped; event lines on standard output\n"
            "  -interface string\n"
            "    \tadapter name or local IP\n"
            "  -list\n"
            "    \tlist eligible adapters\n"
            "  -local\n"
            "    \tdisable weather and updates\n"
            "  -location string\n"
            "    \tlatitude,longitude for weather\n"
            "  -metrics string\n"
            "    \tserve Prometheus metrics on ADDR:PORT\n"
            "  -on-event string\n"
            "    \trun PROGRAM for every logged event (no shell; QUORVEL_* variables, JSON on "
            "stdin)\n"
            "  -version\n"
            "    \tprint build\n");
}

TEST(startup, folder_names) {
  struct {
    const char* mac;
    const char* devices;
    const char* name;
  } cases[] = {
      {"00:11:22:aa:bb:cc", "", "001122aabbcc192.168.1.0-24-auto"},
      {"", "", "192.168.1.0-24-auto"},
      // The digest is taken over the text as given: spacing selects another folder.
      {"00:11:22:aa:bb:cc", "192.168.1.5,192.168.1.6",
       "001122aabbcc192.168.1.0-24-manual-80f9a6941117c"},
      {"00:11:22:aa:bb:cc", "192.168.1.5, 192.168.1.6",
       "001122aabbcc192.168.1.0-24-manual-7eb0011a6b8b5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network net{"192.168.1.10", "eth0", "Ethernet", c.mac, prefix{0xC0A80100, 24}, 2};
    EXPECT_EQ(folder_name(net, c.devices), c.name);
  }
}

TEST(startup, device_pieces_are_trimmed_of_white_space) {
  struct {
    const char* devices;
    std::vector<std::string> pieces;
  } cases[] = {
      {"192.168.1.5", {"192.168.1.5"}},
      {" 192.168.1.5\t,\n192.168.1.6 ", {"192.168.1.5", "192.168.1.6"}},
      // No-break, ideographic and thin spaces come with addresses pasted from documents.
      {"\u00a0192.168.1.5\u3000,\u2009192.168.1.6\u0085", {"192.168.1.5", "192.168.1.6"}},
      {"192.168.1.5\u200b", {"192.168.1.5\u200b"}},  // a zero-width space is no white space
      {",", {"", ""}},
      {" \u00a0 ", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    EXPECT_EQ(device_pieces(c.devices), c.pieces);
  }
}

// A data folder for one test, removed at its end.
struct data_dir {
  data_dir() : path(test::new_temp_folder("app_test").string()) {}
  ~data_dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

void put(const std::string& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(startup, load_inventory_reads_the_data_folder) {
  struct {
    const char* name;
    const char* text;   // devices.json; nullptr: no such file
    const char* error;  // with DIR for the data folder; nullptr: loads
    size_t devices;
    bool dirty;
  } cases[] = {
      {"missing file is an empty table", nullptr, nullptr, 0, false},
      {"empty table", R"({"Devices":{},"Order":2,"Filter":1})", nullptr, 0, false},
      {"two devices", R"({"Devices":{"192.168.1.5":{"IP":"192.168.1.5"},"192.168.1.6":{}}})",
       nullptr, 2, false},
      // The file is rewritten at the first tick without the dropped entry.
      {"null entry dropped", R"({"Devices":{"192.168.1.5":null,"192.168.1.6":{}}})", nullptr, 1,
       true},
      {"cut short", R"({"Devices":{)", "invalid inventory in DIR", 0, false},
      {"order out of range", R"({"Order":4})", "invalid inventory in DIR", 0, false},
      {"empty file", "", "invalid inventory in DIR", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data_dir dir;
    ASSERT_FALSE(dir.path.empty());
    monitor m;
    m.dir = dir.path;
    if (c.text) put(m.path("devices.json"), c.text);
    auto loaded = load_inventory(m);
    if (c.error) {
      ASSERT_FALSE(loaded);
      std::string want = c.error;
      want.replace(want.find("DIR"), 3, dir.path);
      EXPECT_EQ(loaded.error().text, want);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(m.Devices.size(), c.devices);
    EXPECT_EQ(m.dirty, c.dirty);
    std::set<std::uint64_t> serials;
    for (const auto& [ip, d] : m.Devices) {
      serials.insert(d.serial);
      EXPECT_EQ(d.state(), "Waiting");
    }
    EXPECT_EQ(serials.size(), m.Devices.size()) << "every record has its own serial";
    EXPECT_FALSE(serials.contains(0));
  }
}

// Other programs write the first and the last time there is as "unset" and "never": they are
// times like any other, read at start-up and written back as they were.
TEST(startup, first_seen_times_of_every_year_are_kept_through_a_save) {
  const std::string times[] = {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                               "1677-01-01T00:00:00.5Z", "2262-12-31T23:59:59.123456789Z"};
  test::set_zone("UTC0");
  data_dir dir;
  ASSERT_FALSE(dir.path.empty());
  monitor m;
  m.dir = dir.path;
  std::string devices;
  for (size_t i = 0; i < std::size(times); ++i) {
    std::string ip = "192.168.1." + std::to_string(i + 1);
    if (i) devices += ",";
    devices += "\"" + ip + "\":{\"IP\":\"" + ip + "\",\"First\":\"" + times[i] + "\"}";
  }
  put(m.path("devices.json"), "{\"Devices\":{" + devices + "}}");
  auto loaded = load_inventory(m);
  ASSERT_TRUE(loaded) << loaded.error().text;
  m.dirty = true;
  inventory_file file(m.dir);
  save(m, file);
  EXPECT_FALSE(m.dirty) << m.storage;
  std::ifstream in(m.path("devices.json"), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& t : times)
    EXPECT_NE(written.find("\"First\": \"" + t + "\""), std::string::npos) << t << "\n" << written;
}

TEST(startup, load_inventory_passes_on_the_platform_s_read_error) {
  data_dir dir;
  ASSERT_FALSE(dir.path.empty());
  struct {
    const char* name;
    std::string folder;
    std::string error;
  } cases[] = {
      // Only a regular file is read as the inventory.
      {"devices.json is a folder", dir.path, dir.path + "/devices.json is not a regular file"},
      {"the data folder is a file", dir.path + "/plain",
       "open " + dir.path + "/plain/devices.json: Not a directory"},
  };
  std::filesystem::create_directory(dir.path + "/devices.json");
  put(dir.path + "/plain", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m;
    m.dir = c.folder;
    auto loaded = load_inventory(m);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.error);
    EXPECT_TRUE(m.Devices.empty());
  }
}

TEST(startup, loaded_inventory_is_pruned_to_the_network) {
  data_dir dir;
  ASSERT_FALSE(dir.path.empty());
  monitor m;
  m.dir = dir.path;
  m.net = network{"192.168.1.10", "eth0", "Ethernet", "", prefix{0xC0A80100, 24}, 2};
  put(m.path("devices.json"), R"({"Devices":{
      "192.168.1.5":{"IP":"192.168.1.5","Name":"cam","VIP":true},
      "192.168.1.6":{"IP":"192.168.1.7"},
      "10.0.0.7":{"IP":"10.0.0.7"},
      "192.168.1.10":{"IP":"192.168.1.10"},
      "192.168.1.8":{"IP":"192.168.1.8"}},"Order":3})");
  ASSERT_TRUE(load_inventory(m));
  EXPECT_FALSE(m.dirty);
  prune(m, nullptr);
  EXPECT_TRUE(m.dirty);
  std::vector<std::string> kept;
  for (const auto& [ip, d] : m.Devices)
    kept.push_back(ip);
  // Gone: a mismatched IP, an address off the network and the adapter's own address.
  EXPECT_EQ(kept, (std::vector<std::string>{"192.168.1.5", "192.168.1.8"}));
  EXPECT_EQ(m.Devices["192.168.1.5"].Name, "cam");
  EXPECT_TRUE(m.Devices["192.168.1.5"].VIP);
  EXPECT_EQ(m.Order, sort_order::vip);
}

TEST(startup, prune_drops_what_does_not_belong) {
  monitor m;
  m.net = network{"192.168.1.10", "eth0", "Ethernet", "", prefix{0xC0A80100, 24}, 2};
  for (const char* ip : {"192.168.1.5", "192.168.1.6", "192.168.2.7", "192.168.1.8"}) {
    m.Devices[ip].IP = ip;
  }
  m.Devices["192.168.1.8"].IP = "192.168.1.9";
  std::set<std::string> list{"192.168.1.5", "192.168.2.7", "192.168.1.8"};
  prune(m, &list);
  EXPECT_TRUE(m.dirty);
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_TRUE(m.Devices.contains("192.168.1.5"));
}

struct fake_jobs : jobs {
  int scans = 0, weathers = 0, checks = 0, stages = 0;
  void scan() override { ++scans; }
  void weather() override { ++weathers; }
  void check() override { ++checks; }
  void stage(const release&) override { ++stages; }
};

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
  for (int t = 1; t < 1801; ++t) {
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
  m.dirty = false;
  press(key::kind::escape);
  EXPECT_FALSE(m.dirty) << "movement and Escape do not mark the inventory";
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
  m.Devices["192.168.1.20"].next = k_start.steady;
  type(U'v');
  EXPECT_TRUE(m.Devices["192.168.1.20"].VIP);
  EXPECT_FALSE(m.Devices["192.168.1.20"].next);
  for (int i = 0; i < 4; ++i)
    type(U's');
  EXPECT_EQ(m.Order, sort_order::ip);
  type(U't');
  EXPECT_EQ(m.Filter, link_filter::ethernet);
  type(U'?');
  type(U'l');
  EXPECT_TRUE(m.logs);
  EXPECT_FALSE(m.help);
  type(U'u');
  EXPECT_EQ(j.stages, 0) << "no update offered";
  m.dirty = false;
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
  on_key(m, st, j, key{key::kind::character, U'f'});
  EXPECT_TRUE(m.Devices.empty());
  EXPECT_TRUE(m.dirty);
}

TEST(intake, scans_go_offline_and_back) {
  monitor m;
  m.demo = true;
  m.add("192.168.1.5", "", k_start);
  m.Devices["192.168.1.5"].record(3, k_start.steady);
  session_state st{true, {}};
  settings list{true, true, false, false, ""};
  on_scan(m, st, list, scan{{}, k_adapter_changed, true}, k_start);
  EXPECT_FALSE(st.scan_busy);
  EXPECT_TRUE(m.offline);
  EXPECT_EQ(m.Devices["192.168.1.5"].state(), "Waiting");
  EXPECT_FALSE(m.Devices["192.168.1.5"].since);
  EXPECT_EQ(m.events.back().substr(m.events.back().find("  ") + 2),
            std::string("Adapter status ") + k_adapter_changed);
  device& d = m.Devices["192.168.1.5"];
  d.busy = true;
  no_slots w;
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
  EXPECT_EQ(m.events.back().substr(m.events.back().find("  ") + 2), "Adapter status ");
  // Both changes of the adapter's status are told to the event hook, from and to.
  std::vector<std::pair<std::string, std::string>> adapter;
  for (const happening& h : m.happened)
    if (h.kind == event_kind::adapter) adapter.emplace_back(h.from, h.to);
  EXPECT_EQ(adapter, (std::vector<std::pair<std::string, std::string>>{{"", k_adapter_changed},
                                                                       {k_adapter_changed, ""}}));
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
    std::int64_t ms;
    bool dns;
    std::string shown;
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
    on_result(m, r, w, k_start);
    on_probe_permission(m, s, r, k_start.wall);
    EXPECT_EQ(m.refused, st.shown);
    EXPECT_EQ(std::ranges::count_if(
                  m.events, [&](const std::string& e) { return e.ends_with("  " + advice); }),
              std::ptrdiff_t(st.advice_events));
  }
  EXPECT_EQ(m.Devices["192.168.1.6"].state(), "Error");
  EXPECT_LE(advice.size(), 80u);
}

TEST(intake, results_online_and_offline) {
  struct {
    const char* name;
    bool offline, dns, stale;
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
      on_scan(m, st, settings{}, scan{{}, k_adapter_changed, true}, k_start);
    }
    no_slots w;
    on_result(m, {d.IP, d.serial + (c.stale ? 1 : 0), 250, c.dns ? "cam" : "", c.dns}, w, k_start);
    EXPECT_EQ(d.busy, c.busy);
    EXPECT_EQ(d.samples.size(), c.samples);
    EXPECT_EQ(d.state(), c.word);
    EXPECT_EQ(d.Name, c.host);
  }
}

// A data folder for real-mode monitors of this test run, removed at its end.
const std::string& scratch_folder() {
  static const struct folder {
    std::string path;
    folder() { path = test::new_temp_folder("app_test").string(); }
    ~folder() { std::filesystem::remove_all(path); }
  } scratch;
  return scratch.path;
}

// Probes and lookups that answer after a fixed time, on a simulated clock: every piece of work
// started becomes a result due at `now + latency`, taken in time order by `run`. A probe of a
// `silent` address misses at the probe's 900 ms limit.
struct timed_work : launcher {
  std::chrono::milliseconds latency;
  std::set<std::string> silent;
  size_t probing = 0, looking = 0, most = 0;
  steady_time now{};
  std::map<std::string, std::vector<steady_time>> starts;  // probe starts per address
  std::vector<std::string> lookups;
  std::multimap<steady_time, result> pending;

  explicit timed_work(std::chrono::milliseconds l) : latency(l) {}
  bool probe(const device& d) override {
    if (probing >= 8) return false;
    most = std::max(most, ++probing);
    starts[d.IP].push_back(now);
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
    pending.emplace(now + latency, result{d.IP, d.serial, 0, "", true});
    return true;
  }
  void finished(const result& r) override { --(r.dns ? looking : probing); }
  size_t free_probes() const override { return 8 - probing; }

  // The loop over `seconds` simulated seconds: a tick every second, results in between.
  void run(monitor& m, int seconds) {
    moment at = k_start;
    for (int t = 0; t < seconds; ++t) {
      auto tick = k_start.steady + std::chrono::seconds(t);
      while (!pending.empty() && pending.begin()->first < tick) {
        auto [when, r] = *pending.begin();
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
  monitor m;
  m.dir = scratch_folder();
  for (int i = 0; i < hosts; ++i)
    m.add("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2), "", k_start);
  return m;
}

TEST(intake, a_result_hands_its_slot_to_the_next_due_device) {
  monitor m = network_of(20);
  for (const char* vip : {"10.0.0.7", "10.0.0.14", "10.0.0.21"})
    m.Devices[vip].VIP = true;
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
    size_t probes, lookups;  // started in all, after this result
  } cases[] = {
      {"a probe result starts one probe", false, false, 9, 2},
      {"a name result starts one lookup", true, false, 9, 3},
      {"offline: the slot is freed, nothing starts", false, true, 9, 3},
      {"back online, the freed slots are used", false, false, 11, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.offline = c.offline;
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
    size_t probes;  // of each silent host at least: more than the slots carry take a round each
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
      d.VIP = int(vips.size()) < c.vips;
      (d.VIP ? vips : others).push_back(ip);
      if (!d.VIP || !c.vips_answer) w.silent.insert(ip);
    }
    w.run(m, 31);
    EXPECT_LE(w.most, 8u);
    for (const std::string& ip : vips) {
      const std::vector<steady_time>& starts = w.starts[ip];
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
    size_t free;                               // probe slots free once the result is taken
    std::vector<std::string> probes, lookups;  // started by this result's pass, in order
    const char* from = "192.168.1.99";         // whose result it is
    std::optional<scan> scanned = {};          // a scan taken just before the result
  };
  struct {
    const char* name;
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
       [](monitor& m, session_state&) { m.Devices["192.168.1.13"].next = k_start.steady + 5s; },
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
    for (auto [host, next] : due) {
      std::string ip = "192.168.1." + std::to_string(host);
      m.add(ip, "00:1b:63:00:00:" + std::to_string(host), k_start);
      m.Devices[ip].Name = "host" + std::to_string(host);
      m.Devices[ip].next = k_start.steady + next;
    }
    m.Devices["192.168.1.12"].VIP = true;
    device& in_flight = m.Devices["192.168.1.10"];  // its probe started before the tick
    in_flight.busy = true;
    in_flight.next = k_start.steady + 250ms;
    recorded_slots w;
    w.probing = 8;
    m.schedule(w, k_start);
    ASSERT_TRUE(w.probes.empty());
    session_state st;
    if (c.between) c.between(m, st);
    for (const step& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
      w.probing = 8 - s.free + 1;
      w.probes.clear();
      w.lookups.clear();
      if (s.scanned) on_scan(m, st, settings{}, *s.scanned, k_start);
      auto it = m.Devices.find(s.from);
      result r{s.from, it == m.Devices.end() ? 0 : it->second.serial, 5, "", false};
      on_result(m, r, w, {k_start.wall, k_start.steady + s.at});
      std::vector<std::string> probes, lookups;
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
  settings manual{false, false, false, true, ""};
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "");
  on_release(m, st, manual, j, release{"0.1.3", {}});
  EXPECT_EQ(m.update, "Update v0.1.3 available   u Install & restart");
  EXPECT_EQ(j.stages, 0);
  on_key(m, st, j, key{key::kind::character, U'u'});
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 1) << "a second u while verifying does nothing";
  EXPECT_EQ(m.update, "Verifying download...");
  m.demo = true;
  on_update_failure(m, error{"checksum mismatch"}, k_start.wall);
  EXPECT_FALSE(m.updating);
  EXPECT_EQ(m.update, "");
  EXPECT_EQ(m.notice, "Update check or install failed: checksum mismatch");
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 2) << "the pending release can be retried";
  settings automatic{false, false, true, true, ""};
  monitor a;
  session_state st2;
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
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "");
  on_key(m, st, j, key{key::kind::character, U'u'});
  EXPECT_EQ(j.stages, 0) << "nothing is on offer";
  EXPECT_FALSE(m.updating);

  // A download that runs when the check finds the running version keeps its banner.
  on_release(m, st, manual, j, release{"0.1.3", {}});
  on_key(m, st, j, key{key::kind::character, U'u'});
  ASSERT_EQ(j.stages, 1);
  on_release(m, st, manual, j, release{});
  EXPECT_EQ(m.update, "Verifying download...");
  EXPECT_TRUE(m.updating);
}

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
    ++i;
  }
  EXPECT_EQ(m.rows().front()->Name, "Gateway");
  m.stars = true;
  ASSERT_EQ(m.rows().size(), 2u);
  EXPECT_EQ(m.rows()[0]->Name, "FOH-console");
  EXPECT_EQ(m.rows()[1]->Name, "Encoder");
  EXPECT_FALSE(m.net.allowed("192.168.1.20"));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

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

TEST(slots, never_wait_and_come_back) {
  slots s(2);
  EXPECT_TRUE(s.try_take());
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  s.give_back();
  EXPECT_TRUE(s.try_take());
}

// A resolver that answers only when the test lets it, counting the calls it is in.
struct held_resolver {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int calls = 0, inside = 0, most = 0;

  std::string operator()(const std::string& ip) {
    std::unique_lock lock(mutex);
    ++calls;
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    return "name-of-" + ip;
  }
};

// Results as the loop's queue holds them.
struct result_queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<result> items;

  void put(result r) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(r));
    arrived.notify_all();
  }
  std::optional<result> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, wait, [&] { return !items.empty(); })) return std::nullopt;
    result r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

TEST(workers, a_lookup_keeps_its_slot_until_the_resolver_returns) {
  auto names = std::make_shared<held_resolver>();
  auto queue = std::make_shared<result_queue>();
  monitor m = network_of(6);
  {
    workers w([queue](result r) { queue->put(std::move(r)); }, "127.0.0.1",
              [names](const std::string& ip) { return (*names)(ip); }, 50ms);
    std::vector<device*> all;
    for (auto& [ip, d] : m.Devices)
      all.push_back(&d);
    size_t started = 0;
    for (device* d : all)
      started += w.lookup(*d);
    EXPECT_EQ(started, 2u);
    // Well past the limit, the resolver still has not answered: nothing comes back, no slot
    // comes free, and no third call starts.
    EXPECT_FALSE(queue->take(300ms)) << "no result before the resolver returns";
    EXPECT_FALSE(w.lookup(*all[2]));
    {
      std::lock_guard lock(names->mutex);
      EXPECT_EQ(names->calls, 2);
      EXPECT_EQ(names->inside, 2);
      names->open = true;
      names->changed.notify_all();
    }
    for (int i = 0; i < 2; ++i) {
      auto r = queue->take(5s);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->dns);
      EXPECT_EQ(r->name, "") << "an answer after the limit is not used";
      w.finished(*r);
    }
    EXPECT_TRUE(w.lookup(*all[2])) << "a slot is free once the loop took the result";
    auto r = queue->take(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "name-of-" + all[2]->IP) << "an answer within the limit is used";
    EXPECT_LE(names->most, 2);
  }
}

TEST(resolve, waits_for_the_resolver_and_uses_only_a_timely_answer) {
  struct {
    const char* name;
    std::chrono::milliseconds takes, limit;
    const char* expected;
  } cases[] = {
      {"in time", 0ms, 100ms, "cam.local"},
      {"late", 150ms, 50ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    std::string name = resolve("10.0.0.5", c.limit, [&](const std::string& ip) {
      EXPECT_EQ(ip, "10.0.0.5");
      std::this_thread::sleep_for(c.takes);
      return std::string("cam.local");
    });
    EXPECT_EQ(name, c.expected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.takes) << "returns with the call";
  }
}

TEST(crew, workers_live_on_and_keep_what_they_built) {
  struct {
    size_t size, in_flight, jobs;
  } cases[] = {{1, 1, 20}, {3, 3, 60}, {8, 8, 400}, {8, 2, 100}};
  // What one case's threads record. Shared with them: a thread the crew started but that found
  // no job may begin only after its case has ended, and must not count into the next one.
  struct record {
    std::mutex mutex;
    std::condition_variable done_signal;
    std::map<std::thread::id, int> owner;  // the worker each thread ran its jobs with
    std::atomic<int> built{0}, running{0}, most{0};
    size_t done = 0, wrong = 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " workers, " + std::to_string(c.in_flight) +
                 " jobs in flight");
    auto r = std::make_shared<record>();
    {
      crew<int> team(c.size, [r] {
        int mine = ++r->built;
        return [r, mine](const int&) {
          int now = ++r->running;
          for (int seen = r->most; now > seen && !r->most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --r->running;
          std::lock_guard lock(r->mutex);
          r->wrong += r->owner.try_emplace(std::this_thread::get_id(), mine).first->second != mine;
          ++r->done;
          r->done_signal.notify_all();
        };
      });
      for (size_t i = 0; i < c.jobs; ++i) {
        std::unique_lock lock(r->mutex);
        // The caller's slots: a new job only while fewer than `in_flight` are unfinished.
        ASSERT_TRUE(r->done_signal.wait_for(lock, 5s, [&] { return i - r->done < c.in_flight; }));
        lock.unlock();
        ASSERT_TRUE(team.start(int(i)));
      }
      std::unique_lock lock(r->mutex);
      ASSERT_TRUE(r->done_signal.wait_for(lock, 5s, [&] { return r->done == c.jobs; }));
      EXPECT_LE(team.threads(), c.size);
    }
    std::lock_guard lock(r->mutex);
    EXPECT_LE(size_t(r->built), c.size) << "one worker built per thread, not per job";
    EXPECT_LE(r->owner.size(), c.size);
    EXPECT_LE(size_t(r->most), c.in_flight);
    EXPECT_EQ(r->wrong, 0u) << "a thread keeps the worker it built";
  }
}

TEST(crew, jobs_in_flight_run_side_by_side) {
  std::latch all_started(4);
  std::atomic<int> finished{0};
  crew<int> team(4, [&] {
    return [&](const int&) {
      all_started.count_down();
      all_started.wait();  // only returns when all four run at once
      ++finished;
    };
  });
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(team.start(i));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (finished < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 4);
}

TEST(crew, is_left_at_once_while_a_job_still_runs) {
  auto release = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::latch>(1);
  auto left_at = std::chrono::steady_clock::now();
  {
    crew<int> team(2, [=] {
      return [=](const int&) {
        started->count_down();
        release->wait();
        *ended = true;
      };
    });
    ASSERT_TRUE(team.start(1));
    started->wait();
    left_at = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - left_at, 100ms) << "nothing waits for the job";
  EXPECT_FALSE(*ended);
  release->count_down();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!*ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*ended) << "the abandoned job still finishes";
}

}  // namespace
}  // namespace quorvel
