/*
 * Tests how the monitor's devices, event lines and exports reach disk and what happens when that
 * fails. Decoder and encoder tests work on text alone, while the store fixture gives each test its
 * own folders and a monitor whose dir they may redirect. Saves go either straight to an
 * inventory_file or through an inventory_writer, which writes on a thread of its own and reports
 * back. Failures end up in the monitor's storage text, and dirty tells whether a save is still
 * owed. Tests that change mounts or resource limits do so in a forked child, which sends its
 * findings back as JSON.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/monitor.hpp"
#include "platform/process.hpp"
#include "services/store.hpp"
#include "support/environment.hpp"
#include "support/print.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05T13:03:09.1234567Z
wall_time sample_time() {
  using namespace std::chrono;
  // The fraction is a whole number of 100 ns steps, so the seven decimals in the inventory hold it
  // in full and a round trip compares equal.
  return time_point_cast<system_clock::duration>(sys_days{year{2024} / 3 / 5} + 13h + 3min + 9s +
                                                 123456700ns);
}

// A file that cannot be opened gives an empty string, the same as an empty file; where that
// matters, a test must also check that the text is not empty.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is closed on return, so a read that follows sees the
// whole text.
void spit(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh data folder and current folder per test, UTC as the local zone.
class store : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    cwd_ = root_ / "cwd";
    fs::create_directory(data_);
    fs::create_directory(cwd_);
    // Has to be read before the next line changes it, as TearDown goes back there.
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. If TZ
    // is not set, old_tz_ stays empty, and TearDown then removes the variable instead of setting
    // it to an empty text.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
    m_.dir = data_.string();
  }
  void TearDown() override {
    // Leaves the test's folder before it is deleted, so the process is not left with a current
    // folder that no longer exists.
    fs::current_path(old_cwd_);
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    fs::remove_all(root_);
  }

  // The shell's writes for m_, into its data folder as it is named now.
  void save_now() {
    // The file object is built anew for each save, so a test can change m_.dir between two saves
    // and the second follows it.
    inventory_file file(m_.dir);
    save(m_, file);
  }
  void log_now(std::string_view message) {
    // Logging only adds the line to the monitor; write_events then takes it to the file. A failure
    // shows in m_.storage and is not returned.
    m_.log(message, sample_time());
    event_log log(m_.path("events.log"));
    write_events(m_, log);
  }
  void export_now() { export_log(m_, event_log(m_.path("events.log"))); }

  // Lists everything in the current folder, in no particular order. It starts out empty for each
  // test, so what is found there was made by the export.
  std::vector<fs::path> exports() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(cwd_))
      out.push_back(e.path().filename());
    return out;
  }

  fs::path root_, data_, cwd_, old_cwd_;
  std::optional<std::string> old_tz_;
  monitor m_;
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorting by bytes puts "devices.tmp.1.json" before
  // "devices.tmp.12x", because '.' is less than '2', and expected lists must follow that.
  std::sort(out.begin(), out.end());
  return out;
}

// Star, VIP, Answered and the show fields keep their defaults; the layout tests count on those
// being false or empty.
device sample_device(std::string ip) {
  device d;
  d.IP = ip;
  d.MAC = "00:1b:63:00:01:05";
  d.Name = "cam";
  d.Link = "Ethernet";
  d.First = sample_time();
  return d;
}

// Inventory reader.

TEST(decode_inventory, table) {
  // Counts and numbers default to zero, so a row names them only where it expects something else.
  // Rows with ok false leave them out, as nothing past the result is checked there.
  struct entry {
    const char* name;
    std::string text;
    bool ok;
    size_t devices = 0;
    std::int64_t order = 0;
    std::int64_t filter = 0;
    int dropped = 0;
  };
  // The Order rows pin the upper end of its range: 3 is taken, 4 is refused. The too-large value
  // is 2^63, one more than a signed 64-bit integer holds, and must be refused instead of wrapping
  // to a negative number. 1.0 is refused too, although its value is whole.
  const entry cases[] = {
      {"lower-case member names", R"({"devices":{"192.168.1.5":{}},"order":2,"filter":3})", true, 1,
       2, 3},
      {"extra members", R"({"Version":7,"Devices":{},"Order":1,"More":[{"a":null}]})", true, 0, 1},
      {"null Devices", R"({"Devices":null,"Order":0})", false},
      {"empty Devices", R"({"Devices":{},"Order":0,"Filter":0})", true},
      {"empty document", "{}", true},
      {"white space after the brace", "{}\r\n\t ", true},
      {"Order 4", R"({"Order":4})", false},
      {"Order 3 Filter 3", R"({"Order":3,"Filter":3})", true, 0, 3, 3},
      {"Filter -1", R"({"Filter":-1})", false},
      {"Order 1.5", R"({"Order":1.5})", false},
      {"Order 1.0", R"({"Order":1.0})", false},
      {"Order too large", R"({"Order":9223372036854775808})", false},
      {"Order as text", R"({"Order":"1"})", false},
      // Only absence keeps the zero value; a null is a value of the wrong type.
      {"Order null", R"({"Order":null})", false},
      {"Devices as array", R"({"Devices":[]})", false},
      {"device as text", R"({"Devices":{"192.168.1.5":"x"}})", false},
      {"Star as text", R"({"Devices":{"192.168.1.5":{"Star":"yes"}}})", false},
      {"Answered as number", R"({"Devices":{"192.168.1.5":{"Answered":1}}})", false},
      {"IP as number", R"({"Devices":{"192.168.1.5":{"IP":5}}})", false},
      {"document is null", "null", false},
      {"document is an array", "[]", false},
      {"empty file", "", false},
      {"only white space", " \n", false},
      {"truncated", R"({"Devices":{"192.168.1.5":{"IP":"192.168.1.5","MAC":"00:1b)", false},
      {"text after the brace", R"({"Order":1} x)", false},
      {"two documents", "{}{}", false},
      {"null device dropped",
       R"({"Devices":{"192.168.1.5":null,"192.168.1.6":{"IP":"192.168.1.6"}}})", true, 1, 0, 0, 1},
      // Start-up prunes a device whose IP differs from its key; the reader keeps it.
      {"IP differs from key", R"({"Devices":{"192.168.1.5":{"IP":"192.168.1.6"}}})", true, 1},
      {"First not a time", R"({"Devices":{"192.168.1.5":{"First":"yesterday"}}})", false},
      {"First without zone", R"({"Devices":{"192.168.1.5":{"First":"2024-03-05T13:03:09"}}})",
       false},
      {"First as number", R"({"Devices":{"192.168.1.5":{"First":1709643789}}})", false},
      // Duplicate names: the last one is kept, as the JSON parser does for any object.
      {"duplicate Order", R"({"Order":1,"Order":2})", true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no count can have, so a decoder that leaves it untouched fails even the
    // rows that expect 0.
    int dropped = -1;
    auto inv = decode_inventory(c.text, &dropped);
    // Must be an ASSERT: the checks below dereference the result, which is only allowed when it
    // holds an inventory.
    ASSERT_EQ(inv.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(inv->Devices.size(), c.devices);
    EXPECT_EQ(std::int64_t(inv->Order), c.order);
    EXPECT_EQ(std::int64_t(inv->Filter), c.filter);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(decode_inventory, reads_device_fields_in_any_letter_case) {
  // The inner IP differs from the key on purpose, to show that neither overwrites the other.
  // 14:03:09 at +01:00 is 13:03:09 UTC, the sample time.
  auto inv = decode_inventory(R"({"devices":{"192.168.1.5":{"ip":"192.168.1.6",
      "mac":"00:1b:63:00:01:05","NAME":"cam","link":"Wi-Fi","star":true,"Vip":true,
      "answered":true,"first":"2024-03-05T14:03:09.1234567+01:00"}}})");
  ASSERT_TRUE(inv.has_value());
  const device& d = inv->Devices.at("192.168.1.5");
  EXPECT_EQ(d.IP, "192.168.1.6");
  EXPECT_EQ(d.MAC, "00:1b:63:00:01:05");
  EXPECT_EQ(d.Name, "cam");
  EXPECT_EQ(d.Link, "Wi-Fi");
  EXPECT_TRUE(d.Star);
  EXPECT_TRUE(d.VIP);
  EXPECT_TRUE(d.Answered);
  EXPECT_EQ(d.First, sample_time());
  // Not part of the document, so it has to come out at its starting value.
  EXPECT_EQ(d.status, health::none);
}

// Inventory writer.

TEST_F(store, encode_layout) {
  inventory inv;
  inv.Order = sort_order::name;
  inv.Filter = link_filter::wifi;
  inv.Devices["192.168.1.2"] = sample_device("192.168.1.2");
  device odd = sample_device("192.168.1.10");
  odd.Name = "a<b>&\"c\\d\n\t\x01\u2028\u2029\u00e9";
  odd.MAC = "";
  odd.Link = "Wi-Fi";
  odd.Star = odd.VIP = odd.Answered = true;
  // Taking off the fraction leaves a whole second, which is written with no decimal point at all;
  // the other device keeps its seven digits.
  odd.First = sample_time() - 123456700ns;
  inv.Devices["192.168.1.10"] = odd;
  EXPECT_EQ(encode_inventory(inv), R"({
  "Devices": {
    "192.168.1.10": {
      "IP": "192.168.1.10",
      "MAC": "",
      "Name": "a\u003cb\u003e\u0026\"c\\d\n\t\u0001\u2028\u2029é",
      "Link": "Wi-Fi",
      "Star": true,
      "VIP": true,
      "Answered": true,
      "First": "2024-03-05T13:03:09Z"
    },
    "192.168.1.2": {
      "IP": "192.168.1.2",
      "MAC": "00:1b:63:00:01:05",
      "Name": "cam",
      "Link": "Ethernet",
      "Star": false,
      "VIP": false,
      "Answered": false,
      "First": "2024-03-05T13:03:09.1234567Z"
    }
  },
  "Order": 1,
  "Filter": 2
})");
}

TEST(encode_inventory, empty_table) {
  // An empty table stays on one line as {}, and the text ends at the brace without a newline.
  EXPECT_EQ(encode_inventory({}), "{\n  \"Devices\": {},\n  \"Order\": 0,\n  \"Filter\": 0\n}");
}

TEST_F(store, round_trip) {
  inventory inv;
  inv.Order = sort_order::vip;
  inv.Filter = link_filter::ethernet;
  device d = sample_device("10.0.0.7");
  // Holds characters the writer escapes, so the comparison below shows that the reader turns them
  // back.
  d.Name = "stage<left> & \"right\" \u2028";
  d.VIP = true;
  inv.Devices[d.IP] = d;
  inv.Devices["10.0.0.8"] = sample_device("10.0.0.8");
  auto back = decode_inventory(encode_inventory(inv));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Order, sort_order::vip);
  EXPECT_EQ(back->Filter, link_filter::ethernet);
  ASSERT_EQ(back->Devices.size(), 2u);
  const device& r = back->Devices.at("10.0.0.7");
  EXPECT_EQ(r.IP, d.IP);
  EXPECT_EQ(r.MAC, d.MAC);
  EXPECT_EQ(r.Name, d.Name);
  EXPECT_EQ(r.Link, d.Link);
  EXPECT_EQ(r.VIP, true);
  EXPECT_EQ(r.First, d.First);
}

TEST(encode_inventory, without_show_fields_writes_what_the_previous_build_wrote) {
  // Written by the build before devices carried show fields; it must come out byte for byte.
  std::string before = slurp(fs::path(QUORVEL_SOURCE) / "tests/fixtures/devices_before_show.json");
  // Reading and writing again must change nothing, so unset show fields may not add members, and
  // the order, spacing and escapes must match the fixture. A change to the layout breaks this test
  // even if the reader still copes.
  auto inv = decode_inventory(before);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(encode_inventory(*inv), before);
}

TEST(encode_inventory, show_fields_follow_the_others) {
  inventory inv;
  inv.View = "No group";
  device d = sample_device("10.0.0.7");
  d.Label = "Stagebox <L>";
  d.Expected = true;
  inv.Devices[d.IP] = d;
  device grouped = sample_device("10.0.0.8");
  // Setting Group alone is enough to have Label and Expected written too, with their empty values,
  // as the second search below expects.
  grouped.Group = "Audio";
  inv.Devices[grouped.IP] = grouped;
  inv.Devices["10.0.0.9"] = sample_device("10.0.0.9");
  std::string text = encode_inventory(inv);
  EXPECT_NE(text.find(R"("First": "2024-03-05T13:03:09.1234567Z",
      "Label": "Stagebox \u003cL\u003e",
      "Group": "",
      "Expected": true
    },)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("Label": "",
      "Group": "Audio",
      "Expected": false
    },)"),
            std::string::npos)
      << text;
  // View comes last, after Filter. The layout tests above, which leave it empty, show that it is
  // then left out altogether.
  EXPECT_TRUE(text.ends_with("\"Filter\": 0,\n  \"View\": \"No group\"\n}")) << text;
  auto back = decode_inventory(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->View, "No group");
  EXPECT_EQ(back->Devices.at("10.0.0.7").Label, "Stagebox <L>");
  EXPECT_TRUE(back->Devices.at("10.0.0.7").Expected);
  EXPECT_EQ(back->Devices.at("10.0.0.8").Group, "Audio");
  EXPECT_FALSE(back->Devices.at("10.0.0.9").Expected);
  EXPECT_EQ(back->Devices.at("10.0.0.9").Label, "");
}

TEST(decode_inventory, show_fields_of_the_wrong_type_fail) {
  // One document for each show field with a value of the wrong type. A single bad field refuses
  // the whole document, not just its device.
  for (const char* doc :
       {R"({"Devices":{"1.2.3.4":{"Label":1}}})", R"({"Devices":{"1.2.3.4":{"group":false}}})",
        R"({"Devices":{"1.2.3.4":{"Expected":"yes"}}})", R"({"View":0})"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(decode_inventory(doc).has_value());
  }
}

TEST(encode_inventory, invalid_utf8_still_reads_back) {
  // A host name with a stray byte must not make the whole inventory unreadable next time.
  inventory inv;
  inv.Devices["10.0.0.7"] = sample_device("10.0.0.7");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD when written, so the name
  // changes but the document stays readable.
  inv.Devices["10.0.0.7"].Name = "cam\xff";
  auto back = decode_inventory(encode_inventory(inv));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Devices.at("10.0.0.7").Name, "cam\uFFFD");
}

// save.

TEST_F(store, save_writes_atomically_with_owner_only_bits) {
  m_.Devices["192.168.1.2"] = sample_device("192.168.1.2");
  m_.dirty = true;
  // Another writer's temporary file, or one left over from an older build: not this save's.
  spit(data_ / "devices.tmp", std::string(5000, 'x'));
  save_now();
  // An empty storage text means that no write failure is being shown.
  EXPECT_EQ(m_.storage, "");
  EXPECT_FALSE(m_.dirty);
  EXPECT_EQ(slurp(data_ / "devices.json"), encode_inventory(m_));
  // The document lists the devices on the user's network, so group and others get no access.
  EXPECT_EQ(fs::status(data_ / "devices.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The save's own temporary file must be gone, while the foreign one keeps its name and, as
  // checked next, its content.
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{"devices.json", "devices.tmp"}));
  EXPECT_EQ(slurp(data_ / "devices.tmp"), std::string(5000, 'x'));
}

TEST_F(store, save_without_changes_writes_nothing) {
  spit(data_ / "devices.json", "old");
  // Skipped because dirty is still false. The second save below has dirty set but is skipped for
  // demo, which must leave dirty as it is.
  save_now();
  m_.demo = true;
  m_.dirty = true;
  save_now();
  EXPECT_EQ(slurp(data_ / "devices.json"), "old");
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"devices.json"});
  EXPECT_TRUE(m_.dirty);
}

TEST_F(store, two_writers_of_one_inventory_never_show_a_reader_half_a_document) {
  // Two runs on one data folder, each writing its own table again and again, as two instances
  // would without the folder's lock: a reader finds one document or the other, always whole.
  std::string documents[2];
  for (int w = 0; w < 2; ++w) {
    inventory inv;
    // The tables have 1500 and 2000 devices, so the documents differ in length as well as content
    // and a mixture cannot pass for either.
    for (int i = 0; i < 1500 + 500 * w; ++i) {
      std::string ip =
          "10." + std::to_string(w) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      // Dividing by 250 keeps each part of the address in range: for w = 1 and i = 1999 it is
      // 10.1.7.249. Each i gives a different key, so no device replaces another.
      inv.Devices[ip] = sample_device(ip);
    }
    documents[w] = encode_inventory(inv);
  }
  std::atomic<int> writing = 2;
  std::vector<std::string> failures[2];
  auto write_often = [&](int w) {
    // Each thread has its own file object, as two separate runs would; sharing one would test
    // something else.
    inventory_file file(m_.dir);
    for (int i = 0; i < 40; ++i)
      if (auto done = file.write(documents[w]); !done) failures[w].push_back(done.error().text);
    --writing;
  };
  std::thread first(write_often, 0), second(write_often, 1);
  int reads = 0, torn = 0;
  while (writing > 0) {
    std::ifstream in(data_ / "devices.json", std::ios::binary);
    // Until the first write is complete there is no file to open; that is not a torn read and is
    // not counted.
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    ++reads;
    if (text.str() != documents[0] && text.str() != documents[1]) ++torn;
  }
  first.join();
  second.join();
  // Without a single read, the check for torn ones would pass while proving nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(failures[0], std::vector<std::string>{});
  EXPECT_EQ(failures[1], std::vector<std::string>{});
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"devices.json"});
}

TEST_F(store, leftovers_of_writers_that_were_ended_are_removed_and_nothing_else) {
  // Only "devices.tmp." followed by nothing but digits counts as a leftover, here the names ending
  // in 1804289383 and 7. No digits, a letter after them or a further extension keeps the file.
  for (const char* name : {"devices.tmp.1804289383", "devices.tmp.7", "devices.tmp", "devices.tmp.",
                           "devices.tmp.12x", "devices.tmp.1.json", "devices.json", "events.log"})
    spit(data_ / name, "half");
  inventory_file(m_.dir).remove_leftovers();
  EXPECT_EQ(names_in(data_),
            (std::vector<std::string>{"devices.json", "devices.tmp", "devices.tmp.",
                                      "devices.tmp.1.json", "devices.tmp.12x", "events.log"}));
}

TEST_F(store, save_into_missing_folder_records_error) {
  m_.dir = (data_ / "gone").string();
  m_.dirty = true;
  save_now();
  // The temporary file's name carries a number that differs between runs; any_number puts N in its
  // place so that the rest can be compared exactly.
  EXPECT_EQ(test::any_number(m_.storage),
            "open " + m_.dir + "/devices.tmp.N: No such file or directory");
  // The state has not reached the disk, so it must stay marked for the next save.
  EXPECT_TRUE(m_.dirty);
}

// Runs in a child with its own mount table: saves onto a tmpfs, makes it read-only, saves and
// logs again, and reports what it saw as JSON on `out`. Exit status 77 when mounts are refused.
// Runs `child(dir, out)` in a child process and takes what it writes to `out` and how it ended.
void run_child(int (*child)(const std::string&, int), const std::string& dir, int& status,
               std::string& text) {
  // Results go out through references because ASSERT macros need a function returning void. A
  // failed ASSERT only leaves this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // _exit ends the child at once. A plain return would carry on with the test run in a second
    // process, and its TearDown would delete the parent's folder.
    _exit(child(dir, fds[1]));
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the pipe.
  close(fds[1]);
  char buf[4096];
  // Read to the end before waiting for the child. The other way round, a report larger than the
  // pipe's buffer would block the child in write and the parent in waitpid.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  close(fds[0]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

int read_only_child(const std::string& dir, int out) {
  // The order matters: first a mount table of its own, then private propagation, so that the tmpfs
  // and its remount do not spread to the rest of the system. The tmpfs then hides the test's data
  // folder from this process alone.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
    return 77;
  monitor m;
  m.dir = dir;
  data_folder files(m);
  m.Devices["192.168.1.2"] = sample_device("192.168.1.2");
  m.dirty = true;
  // This save still finds the folder writable and leaves the document that the later, refused save
  // must not damage.
  save(m, files.inventory);
  nlohmann::json seen;
  seen["first_storage"] = m.storage;
  seen["old"] = slurp(fs::path(dir) / "devices.json");
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "mode=0700") != 0) return 77;
  m.Devices["192.168.1.3"] = sample_device("192.168.1.3");
  m.dirty = true;
  save(m, files.inventory);
  seen["storage"] = m.storage;
  seen["dirty"] = m.dirty;
  seen["after"] = slurp(fs::path(dir) / "devices.json");
  seen["names"] = names_in(dir);
  // Cleared so that log_storage can only hold what the log write below reports, not the
  // inventory's failure from before.
  m.storage.clear();
  m.log("still here", sample_time());
  write_events(m, files.events);
  seen["log_storage"] = m.storage;
  seen["events"] = m.events.size();
  std::string text = seen.dump();
  return write(out, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
}

TEST_F(store, read_only_folder_keeps_old_inventory) {
  // Mounting needs privileges; without them the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only tmpfs";
  int status = 0;
  std::string text;
  ASSERT_NO_FATAL_FAILURE(run_child(read_only_child, data_.string(), status, text));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespaces or tmpfs not available";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto seen = nlohmann::json::parse(text);
  std::string dir = data_.string();
  EXPECT_EQ(seen["first_storage"], "");
  EXPECT_EQ(test::any_number(seen["storage"]),
            "open " + dir + "/devices.tmp.N: Read-only file system");
  EXPECT_EQ(seen["dirty"], true);
  EXPECT_EQ(seen["after"], seen["old"]);
  // slurp gives "" for a missing file, so the comparison above would also hold if there had been
  // no inventory at either time.
  EXPECT_NE(seen["old"], "");
  EXPECT_EQ(seen["names"], std::vector<std::string>{"devices.json"});
  EXPECT_EQ(seen["log_storage"], "open " + dir + "/events.log: Read-only file system");
  // The line stays in memory although the file refused it.
  EXPECT_EQ(seen["events"], 1);
}

// Runs in a child under a file-size limit and reports what it saw as JSON on `out`: the event
// log and the inventory fail at the limit and work again once there is room.
int size_limit_child(const std::string& dir, int out) {
  // Has to come before the first limited write: by default, SIGXFSZ at the size limit and SIGPIPE
  // on the unread pipe would end the child before it could report.
  keep_running_on_write_errors();
  monitor m;
  m.dir = dir;
  data_folder files(m);
  const fs::path log = fs::path(dir) / "events.log";
  // Exactly 1000 bytes, which the sums against the limits below depend on.
  const std::string head = std::string(999, 'x') + "\n";
  spit(log, head);
  auto limit = [](rlim_t bytes) {
    // Only the soft limit is lowered. The hard one stays unlimited, as an unprivileged process
    // could not raise it again afterwards.
    rlimit r{bytes, RLIM_INFINITY};
    return setrlimit(RLIMIT_FSIZE, &r) == 0;
  };
  auto append = [&](std::string_view message) {
    m.log(message, sample_time());
    write_events(m, files.events);
  };
  nlohmann::json seen;
  // Leaves 24 bytes after the head. The first line takes 52: a 20-character time, two spaces, 29
  // characters of message and the newline. So its write can only fit in part.
  if (!limit(1024)) return 77;
  append("a line that crosses the limit");
  seen["crossing"] = {m.storage, slurp(log)};
  // Needs 35 bytes and so fails as well. It would also reveal a fragment left by the line before.
  append("and one more");
  seen["full"] = {m.storage, slurp(log)};
  if (!limit(RLIM_INFINITY)) return 77;
  append("room again");
  seen["room"] = {m.storage, slurp(log)};

  // An inventory larger than the limit fails; a log line that fits meanwhile leaves that
  // failure shown; the save that works clears it.
  if (!limit(1200)) return 77;
  for (int i = 1; i <= 10; ++i)
    m.Devices["192.168.1." + std::to_string(i)] = sample_device("192.168.1." + std::to_string(i));
  m.dirty = true;
  save(m, files.inventory);
  // The list of names shows whether the failed save left its partly written temporary file behind.
  seen["inventory"] = {m.storage, m.dirty, names_in(dir)};
  append("short");
  seen["between"] = {m.storage, fs::file_size(log)};
  if (!limit(RLIM_INFINITY)) return 77;
  // Nothing has changed since the failure; this save goes ahead because the failed one left dirty
  // set.
  save(m, files.inventory);
  seen["saved"] = {m.storage, m.dirty};

  // A pipe nobody reads fails the write instead of ending the program.
  int ends[2];
  if (pipe(ends) != 0) return 1;
  // With the only read end closed, writing to the pipe raises SIGPIPE and, where that does not end
  // the process, fails with EPIPE.
  close(ends[0]);
  seen["pipe"] = write(ends[1], "x", 1) < 0 && errno == EPIPE;
  std::string text = seen.dump();
  return write(out, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
}

TEST_F(store, a_file_size_limit_fails_writes_whole_and_room_clears_the_error) {
  int status = 0;
  std::string text;
  ASSERT_NO_FATAL_FAILURE(run_child(size_limit_child, data_.string(), status, text));
  // If the child was ended by a signal, the message names it, which tells a missed SIGXFSZ or
  // SIGPIPE from a wrong result.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "file-size limits not available";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto seen = nlohmann::json::parse(text);
  const std::string log = (data_ / "events.log").string();
  const std::string too_large = "write " + log + ": File too large";
  const std::string head = std::string(999, 'x') + "\n";
  // Every line in the file stays whole: the part of a line that fitted is taken back.
  EXPECT_EQ(seen["crossing"][0], too_large);
  EXPECT_EQ(seen["crossing"][1], head);
  EXPECT_EQ(seen["full"][0], too_large);
  EXPECT_EQ(seen["full"][1], head);
  EXPECT_EQ(seen["room"][0], "");
  EXPECT_EQ(seen["room"][1], head + "2024-03-05T13:03:09Z  room again\n");
  EXPECT_EQ(test::any_number(seen["inventory"][0]),
            "write " + (data_ / "devices.tmp.N").string() + ": File too large");
  EXPECT_EQ(seen["inventory"][1], true);
  // The failed save removed its temporary file, and no devices.json was made.
  EXPECT_EQ(seen["inventory"][2], std::vector<std::string>{"events.log"});
  EXPECT_EQ(seen["between"][0], seen["inventory"][0]);
  // 1000 bytes of head, 33 of "room again" and 28 of "short", 1061 in all: the lines that failed
  // added nothing.
  EXPECT_EQ(seen["between"][1], head.size() +
                                    std::string("2024-03-05T13:03:09Z  room again\n").size() +
                                    std::string("2024-03-05T13:03:09Z  short\n").size());
  EXPECT_EQ(seen["saved"][0], "");
  EXPECT_EQ(seen["saved"][1], false);
  EXPECT_EQ(seen["pipe"], true);
}

TEST_F(store, a_storage_error_clears_once_the_failing_write_works_again) {
  m_.dir = (data_ / "gone").string();
  m_.dirty = true;
  save_now();
  // storage has room for one message. The newest failure replaces the one shown, and a success
  // clears it only if it came from the same kind of write; the steps below check this in both
  // directions.
  const std::string lost = "open " + m_.dir + "/devices.tmp.N: No such file or directory";
  ASSERT_EQ(test::any_number(m_.storage), lost);
  // A log failure shows instead; the inventory's next success leaves it.
  log_now("first");
  const std::string unlogged = "open " + m_.dir + "/events.log: No such file or directory";
  EXPECT_EQ(m_.storage, unlogged);
  fs::create_directory(m_.dir);
  // Succeeds because dirty survived the failed save; the text shown now belongs to the log and has
  // to stay.
  save_now();
  EXPECT_EQ(m_.storage, unlogged);
  EXPECT_FALSE(m_.dirty);
  log_now("second");
  EXPECT_EQ(m_.storage, "");
  // And the other way round.
  fs::remove_all(m_.dir);
  log_now("third");
  // The successful save above cleared this, and without it the next save would do nothing and so
  // could not fail.
  m_.dirty = true;
  save_now();
  EXPECT_EQ(test::any_number(m_.storage), lost);
  fs::create_directory(m_.dir);
  log_now("fourth");
  EXPECT_EQ(test::any_number(m_.storage), lost);
  save_now();
  EXPECT_EQ(m_.storage, "");
}

// The inventory writer.

// Writes into the data folder's inventory file, each write first waiting until the test opens
// the gate (or ten seconds have passed, so a fault fails the test rather than hanging it).
struct gated_file {
  explicit gated_file(const std::string& dir) : file(dir) {}
  expected<void> write(const std::string& doc) {
    std::unique_lock lock(mutex);
    // Counted before the wait, so wait_started returns while the write is still held and not after
    // it.
    ++started;
    changed.notify_all();
    // The mutex is given up while waiting, which lets let_go and wait_started take it. Once
    // opened, the gate stays open and later writes pass straight through.
    changed.wait_for(lock, 10s, [&] { return open; });
    return file.write(doc);
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // False after ten seconds without n writes begun; the caller asserts on it.
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return started >= n; });
  }
  inventory_file file;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
};

// Outcomes as the writer's thread reports them.
struct reports {
  void push(expected<void> done) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(done));
    changed.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  // Returns a copy taken under the lock, so the test can look through it while the writer's thread
  // may still be adding outcomes.
  std::vector<expected<void>> taken() {
    std::lock_guard lock(mutex);
    return got;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<expected<void>> got;
};

TEST_F(store, the_writer_writes_the_same_file_as_a_save_and_reports_each_write) {
  m_.Devices["192.168.1.2"] = sample_device("192.168.1.2");
  m_.dirty = true;
  spit(data_ / "devices.tmp", std::string(5000, 'x'));  // another writer's
  // File and reports are declared before the writer, and so outlive it, because its callbacks
  // refer to them from another thread.
  inventory_file file(m_.dir);
  reports seen;
  inventory_writer writer([&](const std::string& doc) { return file.write(doc); },
                          [&](expected<void> done) { seen.push(std::move(done)); });
  save(m_, writer);
  // With a writer, dirty is cleared when the document is handed in, before its write has
  // succeeded. A failure has to set it again through saved or settle.
  EXPECT_FALSE(m_.dirty) << "handed in";
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_TRUE(writer.finish());
  ASSERT_EQ(seen.taken().size(), 1u);
  EXPECT_TRUE(seen.taken()[0]);
  EXPECT_EQ(slurp(data_ / "devices.json"), encode_inventory(m_));
  EXPECT_EQ(fs::status(data_ / "devices.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{"devices.json", "devices.tmp"}));
  // Unchanged or in demo, nothing is handed in.
  inventory_writer idle([&](const std::string&) -> expected<void> { return fail("written"); },
                        [&](expected<void> done) { seen.push(std::move(done)); });
  save(m_, idle);
  m_.demo = true;
  m_.dirty = true;
  save(m_, idle);
  EXPECT_TRUE(idle.finish());
  EXPECT_EQ(seen.taken().size(), 1u);
  EXPECT_TRUE(m_.dirty);
}

TEST_F(store, a_written_outcome_sets_and_clears_storage) {
  // Passes an outcome in directly, with no writer and no file, to test only what it does to the
  // monitor.
  saved(m_, fail("open /x/devices.tmp: Read-only file system"));
  EXPECT_EQ(m_.storage, "open /x/devices.tmp: Read-only file system");
  EXPECT_TRUE(m_.dirty) << "handed in again at the next save";
  // A log failure shown meanwhile is not the inventory's to clear.
  m_.dirty = false;
  log_now("first");
  m_.dir = (data_ / "gone").string();
  // The folder is missing now, so this failure takes the place of the inventory's in storage.
  log_now("second");
  const std::string unlogged = "open " + m_.dir + "/events.log: No such file or directory";
  ASSERT_EQ(m_.storage, unlogged);
  saved(m_, {});
  EXPECT_EQ(m_.storage, unlogged);
  saved(m_, fail("open /x/devices.tmp: No space left on device"));
  EXPECT_EQ(m_.storage, "open /x/devices.tmp: No space left on device");
  // Clears the inventory's message. The log failure it had replaced does not come back.
  saved(m_, {});
  EXPECT_EQ(m_.storage, "");
}

TEST_F(store, the_final_save_waits_for_the_write_in_progress_and_writes_the_last_state) {
  m_.Devices["192.168.1.2"] = sample_device("192.168.1.2");
  m_.dirty = true;
  gated_file gate(m_.dir);
  reports seen;
  inventory_writer writer([&](const std::string& doc) { return gate.write(doc); },
                          [&](expected<void> done) { seen.push(std::move(done)); });
  save(m_, writer);
  // Taken before m_ changes again, so it equals the document now held at the gate.
  const std::string first = encode_inventory(m_);
  // The first write must have begun before the second save; otherwise the newer document could
  // simply take the first one's place and nothing would be in progress.
  ASSERT_TRUE(gate.wait_started(1));
  // A newer state waits behind the held write.
  m_.Devices["192.168.1.3"] = sample_device("192.168.1.3");
  m_.dirty = true;
  save(m_, writer);
  // settle blocks until the held write ends, so it runs on another thread. It changes m_, which is
  // why this thread leaves m_ alone until get() returns.
  auto settled = std::async(std::launch::async, [&] { settle(m_, writer); });
  EXPECT_EQ(settled.wait_for(100ms), std::future_status::timeout)
      << "the write in progress is waited for";
  gate.let_go();
  settled.get();
  EXPECT_EQ(gate.started, 1) << "the waiting document was dropped, not written";
  EXPECT_EQ(seen.taken().size(), 1u) << "the held write's outcome was reported before the end";
  EXPECT_EQ(slurp(data_ / "devices.json"), first);
  // Handing in the second state had cleared this; settle sets it again because that document was
  // dropped, so the direct save below has something to do.
  EXPECT_TRUE(m_.dirty) << "the last state is still to write";
  // A document handed in after settling must not reach the file, where it could overwrite the
  // final save.
  writer.hand("late");
  save_now();
  EXPECT_FALSE(m_.dirty);
  EXPECT_EQ(slurp(data_ / "devices.json"), encode_inventory(m_));
}

TEST_F(store, settling_marks_the_inventory_only_when_its_last_write_failed) {
  struct {
    const char* name;
    std::vector<bool> writes;  // each write's success, in order
    bool dirty;
  } cases[] = {
      {"nothing handed in", {}, false},
      {"written", {true}, false},
      {"failed", {false}, true},
      {"failed, then written", {false, true}, false},
      {"written, then failed", {true, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m;
    // Counts the writes begun and serves as the index into c.writes. It is atomic because the
    // writer's thread advances it while this one polls it.
    std::atomic<size_t> next = 0;
    std::promise<void> all_done;
    inventory_writer writer(
        [&](const std::string&) -> expected<void> {
          if (c.writes[next++]) return {};
          return fail("open /x/devices.tmp: Permission denied");
        },
        [&](expected<void>) {
          // True only for the last write's outcome, so the promise is set once; setting it twice
          // would throw.
          if (next == c.writes.size()) all_done.set_value();
        });
    for (size_t i = 0; i < c.writes.size(); ++i) {
      writer.hand("document " + std::to_string(i));
      // One at a time, so none replaces another.
      while (next <= i)
        std::this_thread::sleep_for(1ms);
    }
    // The last outcome must be in before settle, which drops a document that is still waiting.
    // With no writes the promise is never set, so waiting on it would hang.
    if (!c.writes.empty()) all_done.get_future().wait();
    settle(m, writer);
    EXPECT_EQ(m.dirty, c.dirty);
  }
}

// Event log.

TEST_F(store, event_line_is_cleaned) {
  // The newline and the tab each become a space, which keeps one event on one line of the file.
  // The sample time's fraction is dropped as well.
  log_now("192.168.1.23 lost\nlink\there");
  std::string line = "2024-03-05T13:03:09Z  192.168.1.23 lost link here";
  ASSERT_EQ(m_.events.size(), 1u);
  EXPECT_EQ(m_.events.back(), line);
  EXPECT_EQ(slurp(data_ / "events.log"), line + "\n");
  EXPECT_EQ(fs::status(data_ / "events.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// A run without a terminal also prints every line; a line the file refuses is printed too.
TEST_F(store, a_copy_gets_every_line_in_order_also_when_the_file_refuses_it) {
  std::vector<std::string> copied;
  event_log log(m_.path("events.log"));
  log.copy_to([&](std::string_view line) { copied.emplace_back(line); });
  m_.log("first", sample_time());
  m_.log("second", sample_time());
  // Both events are pending here, so one call has to write and copy them in the order they were
  // logged.
  write_events(m_, log);
  // The folder does not exist, so the file refuses the third line; the copy must get it all the
  // same and the failure must still reach storage.
  event_log gone((data_ / "gone" / "events.log").string());
  gone.copy_to([&](std::string_view line) { copied.emplace_back(line); });
  m_.log("third", sample_time());
  write_events(m_, gone);
  EXPECT_EQ(copied,
            (std::vector<std::string>{"2024-03-05T13:03:09Z  first", "2024-03-05T13:03:09Z  second",
                                      "2024-03-05T13:03:09Z  third"}));
  EXPECT_EQ(slurp(data_ / "events.log"),
            "2024-03-05T13:03:09Z  first\n2024-03-05T13:03:09Z  second\n");
  EXPECT_NE(m_.storage, "");
}

TEST_F(store, keeps_newest_lines_in_memory) {
  // One more than memory keeps: event 1 drops out of m_.events, while the file keeps all 201
  // lines.
  for (int i = 1; i <= 201; ++i)
    log_now("event " + std::to_string(i));
  ASSERT_EQ(m_.events.size(), 200u);
  EXPECT_EQ(m_.events.front(), "2024-03-05T13:03:09Z  event 2");
  EXPECT_EQ(m_.events.back(), "2024-03-05T13:03:09Z  event 201");
  std::string file = slurp(data_ / "events.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 201);
  EXPECT_TRUE(file.starts_with("2024-03-05T13:03:09Z  event 1\n"));
}

TEST_F(store, rotation_boundary) {
  struct entry {
    std::uintmax_t size;
    bool rotates;
  };
  const std::string line = "2024-03-05T13:03:09Z  next\n";
  // 2 MiB exactly and one byte more. The size before the new line decides, so a file right at the
  // limit still takes the line and ends up above it.
  for (const entry c : {entry{2'097'152, false}, entry{2'097'153, true}}) {
    SCOPED_TRACE(c.size);
    fs::path log = data_ / "events.log", older = data_ / "events.log.1";
    spit(older, "older generation\n");
    spit(log, "");
    // Extends the empty file to the wanted size without writing two megabytes of text.
    fs::resize_file(log, c.size);
    log_now("next");
    EXPECT_EQ(m_.storage, "");
    if (c.rotates) {
      // The old log took the place of the previous older generation, so only one is kept, and the
      // new line starts a fresh file.
      EXPECT_EQ(fs::file_size(older), c.size);
      EXPECT_EQ(slurp(log), line);
    } else {
      EXPECT_EQ(slurp(older), "older generation\n");
      EXPECT_EQ(fs::file_size(log), c.size + line.size());
    }
  }
}

TEST_F(store, failed_rotation_writes_nothing) {
  fs::path log = data_ / "events.log";
  spit(log, "full\n");
  // A directory in the place of the older generation makes the rename fail, as a file cannot be
  // renamed over a directory.
  fs::create_directory(data_ / "events.log.1");
  spit(data_ / "events.log.1" / "x", "");
  // The limit of 4 is below the 5 bytes already in the file, so this append has to rotate first.
  // When that fails the line is refused and not added to the file that is too large.
  auto done = event_log(log.string(), 4).append("new");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().text.starts_with("rename " + log.string() + " " + log.string() + ".1: "))
      << done.error().text;
  EXPECT_EQ(slurp(log), "full\n");
}

TEST_F(store, log_failure_keeps_line_in_memory) {
  m_.dir = (data_ / "gone").string();
  log_now("hello");
  EXPECT_EQ(m_.storage, "open " + m_.dir + "/events.log: No such file or directory");
  EXPECT_EQ(m_.events.size(), 1u);
}

TEST_F(store, demo_log_creates_no_file) {
  // In demo the line stays in memory and the data folder is left alone.
  m_.demo = true;
  log_now("hello");
  EXPECT_EQ(m_.events.size(), 1u);
  EXPECT_TRUE(fs::is_empty(data_));
}

// Export.

TEST_F(store, export_twice_makes_two_files) {
  log_now("one");
  log_now("two");
  export_now();
  std::string first = m_.notice;
  export_now();
  std::string second = m_.notice;
  ASSERT_TRUE(first.starts_with("Saved ./quorvel-")) << first;
  ASSERT_TRUE(second.starts_with("Saved ./quorvel-")) << second;
  // Two exports in quick succession must get different names, so that the second does not
  // overwrite the first.
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with(".log"));
  EXPECT_EQ(exports().size(), 2u);
  // Strips the "Saved ./" in front of the name; what remains is relative to the current folder,
  // which is cwd_ during the test.
  fs::path made = cwd_ / second.substr(std::string("Saved ./").size());
  EXPECT_EQ(slurp(made), slurp(data_ / "events.log"));
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(store, export_without_log_creates_nothing) {
  export_now();
  // An export failure is put in notice, where the name of the saved file would otherwise stand.
  EXPECT_EQ(m_.notice, "open " + m_.dir + "/events.log: No such file or directory");
  EXPECT_TRUE(exports().empty());
}

TEST_F(store, demo_export_joins_lines) {
  m_.demo = true;
  log_now("one");
  log_now("two");
  export_now();
  auto files = exports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(m_.notice, "Saved ./" + files[0].string());
  // In demo there is no log file to copy, so the export joins the lines in memory. Newlines go
  // between them and none follows the last, unlike in a copied log.
  EXPECT_EQ(slurp(cwd_ / files[0]), "2024-03-05T13:03:09Z  one\n2024-03-05T13:03:09Z  two");
  // Equal to the end iterator means the folder has no entries: neither logging nor exporting wrote
  // there.
  EXPECT_EQ(fs::directory_iterator(data_), fs::directory_iterator());
}

TEST(monitor_path, joins_folder_and_name) {
  monitor m;
  m.dir = "/x/y";
  EXPECT_EQ(m.path("devices.json"), "/x/y/devices.json");
  // A folder that already ends in a slash must not get a second one.
  m.dir = "/x/y/";
  EXPECT_EQ(m.path("events.log"), "/x/y/events.log");
}

}  // namespace
}  // namespace quorvel
