/*
 * Checks the steps that turn stored files and settings into a monitor's starting state: naming the
 * data folder, splitting the device list, loading the inventory and the show file, and pruning
 * records that don't belong. Most tests write a file into a temporary folder, load it and compare
 * the table or the exact error text. Loading and pruning are separate steps, run in that order:
 * loading accepts records for any address, and pruning then removes those that don't fit the
 * network or the device list. Both set the dirty flag when they drop something, so that the file
 * gets rewritten.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/monitor.hpp"
#include "services/store.hpp"
#include "startup.hpp"
#include "support/environment.hpp"
#include "support/print.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

// The name is the MAC without colons, then the network with a dash for its slash, then "-auto" for
// an empty device list or "-manual-" and a digest of the list. An empty MAC adds nothing.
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

// Only the ends of each piece are trimmed, and empty pieces are kept: "," gives two of them. In
// UTF-8 a no-break space is the two bytes C2 A0, so trimming has to go by whole characters.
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
  data_dir() : path(test::new_temp_folder("startup_test").string()) {}
  ~data_dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// Replaces any earlier content. Binary mode keeps "\r\n" as given, and the temporary stream closes
// at the end of the statement, so the file is complete when put returns.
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
    // A null text leaves the file out, while "" creates an empty one. The two differ: a missing
    // file loads as an empty table, an empty file is an error.
    if (c.text) put(m.path("devices.json"), c.text);
    auto loaded = load_inventory(m);
    if (c.error) {
      ASSERT_FALSE(loaded);
      std::string want = c.error;
      // The folder's path is known only at run time, so it is put into the expected text here.
      want.replace(want.find("DIR"), 3, dir.path);
      EXPECT_EQ(loaded.error().text, want);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(m.Devices.size(), c.devices);
    EXPECT_EQ(m.dirty, c.dirty);
    // A set drops repeats, so two records with the same serial would make it smaller than the
    // table. Serial 0 is not given to any record.
    std::set<std::uint64_t> serials;
    for (const auto& [ip, d] : m.Devices) {
      serials.insert(d.serial);
      // A loaded device starts as Waiting.
      EXPECT_EQ(d.state(), "Waiting");
    }
    EXPECT_EQ(serials.size(), m.Devices.size()) << "every record has its own serial";
    EXPECT_FALSE(serials.contains(0));
  }
}

// Other programs write the first and the last time there is as "unset" and "never": they are
// times like any other, read at start-up and written back as they were.
TEST(startup, load_show_reads_and_checks_the_file) {
  data_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string file = dir.path + "/show.csv";
  // Windows line ends are accepted, and the heading is not counted as a row.
  put(file, "ip,label\r\n192.168.1.40,Stagebox-L\r\n");
  auto rows = load_show(file);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "Stagebox-L");
  put(file, "ip,mac\n192.168.1.40,00:1b\n");
  rows = load_show(file);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "show file " + file + ", line 2, column 2: MAC is not six octets");
  rows = load_show(dir.path + "/none.csv");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "show file " + dir.path + "/none.csv: no such file");
  // A folder given as the file also fails, but the reason after the prefix is left open, so only
  // the start is compared.
  rows = load_show(dir.path);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().text.starts_with("show file " + dir.path + ": ")) << rows.error().text;
}

// The three numbers are rows added, updated and skipped. The skipped part is left out at 0 and
// takes the singular at 1: {0, 4, 1} ends in "1 row for another network skipped".
TEST(startup, show_summary_counts_what_the_merge_did) {
  EXPECT_EQ(show_summary("show.csv", {3, 1, 0}), "show show.csv: 3 added, 1 updated");
  EXPECT_EQ(show_summary("show.csv", {0, 4, 1}),
            "show show.csv: 0 added, 4 updated, 1 row for another network skipped");
  EXPECT_EQ(show_summary("s", {1, 0, 2}),
            "show s: 1 added, 0 updated, 2 rows for other networks skipped");
}

TEST(startup, first_seen_times_of_every_year_are_kept_through_a_save) {
  // The last two lie outside what signed 64-bit nanoseconds counted from 1970 can hold, which is
  // roughly September 1677 to April 2262. Their fractions must also come back with the same number
  // of digits.
  const std::string times[] = {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                               "1677-01-01T00:00:00.5Z", "2262-12-31T23:59:59.123456789Z"};
  // Fixes the time zone, so the written text does not depend on the machine's own.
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
  // Set by hand, so that finding it cleared after save shows that the write succeeded.
  m.dirty = true;
  inventory_file file(m.dir);
  save(m, file);
  EXPECT_FALSE(m.dirty) << m.storage;
  std::ifstream in(m.path("devices.json"), std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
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
  // The first case needs a folder where the file should be, the second a plain file where the
  // folder should be. The table above holds only their paths, so both can be made here.
  std::filesystem::create_directory(dir.path + "/devices.json");
  put(dir.path + "/plain", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m;
    m.dir = c.folder;
    auto loaded = load_inventory(m);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.error);
    // A failed load leaves the table empty.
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
  // Loading keeps all five records, even those that don't fit the network, and finds nothing to
  // rewrite. Only prune drops records here and marks the monitor dirty.
  EXPECT_FALSE(m.dirty);
  // A null list means no device list was given, so only the network and each record's own address
  // decide.
  prune(m, nullptr);
  EXPECT_TRUE(m.dirty);
  std::vector<std::string> kept;
  for (const auto& [ip, d] : m.Devices)
    kept.push_back(ip);
  // Gone: a mismatched IP, an address off the network and the adapter's own address.
  EXPECT_EQ(kept, (std::vector<std::string>{"192.168.1.5", "192.168.1.8"}));
  EXPECT_EQ(m.Devices["192.168.1.5"].Name, "cam");
  EXPECT_TRUE(m.Devices["192.168.1.5"].VIP);
  // 3 is the highest order the file may hold; the load test above shows 4 being refused.
  EXPECT_EQ(m.Order, sort_order::vip);
}

TEST(startup, prune_drops_what_does_not_belong) {
  monitor m;
  m.net = network{"192.168.1.10", "eth0", "Ethernet", "", prefix{0xC0A80100, 24}, 2};
  for (const char* ip : {"192.168.1.5", "192.168.1.6", "192.168.2.7", "192.168.1.8"}) {
    // The index operator creates the record under this key; its IP must then be set to match, or
    // prune would drop it.
    m.Devices[ip].IP = ip;
  }
  m.Devices["192.168.1.8"].IP = "192.168.1.9";
  std::set<std::string> list{"192.168.1.5", "192.168.2.7", "192.168.1.8"};
  prune(m, &list);
  EXPECT_TRUE(m.dirty);
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_TRUE(m.Devices.contains("192.168.1.5"));
}

}  // namespace
}  // namespace quorvel
