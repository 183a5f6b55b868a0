// The loop over the sinks of the real program: the data folder's, and the demo's.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "services/store.hpp"
#include "session/loop.hpp"
#include "support/environment.hpp"
#include "support/loop_fakes.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::fake_jobs;
using test::fake_terminal;
using test::k_start;

// A folder for one test, removed at its end.
struct scratch {
  scratch() : path(test::new_temp_folder("loop_test").string()) {}
  ~scratch() {
    // An empty path means no folder was made, so there is nothing to remove.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// Reads in binary so that line ends compare byte for byte on Windows too. A file that can't be
// opened gives an empty string, so a test that must tell missing from empty asks the file system
// instead.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Outcomes of inventory writes as the writer's thread reports them, taken in order.
struct outcomes {
  void push(expected<void> done) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(done));
    ready.notify_all();
  }
  // The next outcome, or none after ten seconds.
  std::optional<expected<void>> next() {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait, so an outcome pushed before this call is
    // taken at once and its notification is not missed.
    if (!ready.wait_for(lock, 10s, [&] { return !queue.empty(); })) return std::nullopt;
    expected<void> done = std::move(queue.front());
    queue.pop_front();
    return done;
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<expected<void>> queue;
};

// A real-mode monitor with one device, whose data folder is a scratch folder.
struct folder_loop_test : testing::Test {
  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    m.dir = folder.path;
    m.weather = "Weather off";
    m.add("192.168.1.5", "00:1b:63:00:01:05", k_start);
    // Puts the line left by add on disk, so each test begins with one line in events.log.
    write_events(m, files.events);
  }
  device& d() { return m.Devices.at("192.168.1.5"); }
  std::optional<std::string> take(box::message msg) { return dispatch(parts, std::move(msg)); }
  // Waits for the writer's next outcome and hands it to the loop as the session does.
  void take_saved() {
    // Blocks until the writer's thread has reported. The outcome is then dispatched on the test's
    // own thread, so the monitor is not changed from the writer's thread.
    auto done = written.next();
    ASSERT_TRUE(done) << "no inventory write finished";
    take(saved_msg{std::move(*done)});
  }
  std::string file(const char* name) const { return slurp(m.path(name)); }

  // The order of these members matters. They are built from top to bottom: files needs the path in
  // folder, and saver's functions use files and written. Destruction runs the other way, so saver
  // goes before everything its functions refer to.
  scratch folder;
  monitor m;
  data_folder files{folder_of(folder.path)};
  session_state st;
  settings s{false, true, false, false, ""};
  fake_terminal term;
  fake_jobs j;
  outcomes written;
  inventory_writer saver{[this](const std::string& doc) { return files.inventory.write(doc); },
                         [this](expected<void> done) { written.push(std::move(done)); }};
  folder_sink sink{files.events, saver};
  // The clock always answers k_start, which is why all expected event lines bear the same time.
  // The one fake j fills both job places.
  loop_parts parts{m, st, s, term, j, j, sink, [] { return k_start; }};

 private:
  // Static, and with a monitor of its own, because it runs while the fixture's members are still
  // being built. SetUp sets m.dir only later, too late for files.
  static monitor folder_of(const std::string& dir) {
    monitor named;
    named.dir = dir;
    return named;
  }
};

TEST_F(folder_loop_test, event_lines_are_written_as_soon_as_their_message_is_handled) {
  const std::string first = "2023-11-14T22:13:20Z  192.168.1.5 discovered 00:1b:63:00:01:05\n";
  ASSERT_EQ(file("events.log"), first);
  take(scan{{{"192.168.1.6", "00:1b:63:00:01:06"}}, "", false});
  const std::string second = "2023-11-14T22:13:20Z  192.168.1.6 discovered 00:1b:63:00:01:06\n";
  EXPECT_EQ(file("events.log"), first + second) << "no tick needed";
  take(result{"192.168.1.5", d().serial, 3, "", false});
  EXPECT_EQ(file("events.log"),
            first + second + "2023-11-14T22:13:20Z  192.168.1.5   Waiting -> OK\n");
  // Lines that reached the file are no longer kept as unwritten, and an empty storage text means
  // no write error is shown.
  EXPECT_TRUE(m.unwritten.empty());
  EXPECT_EQ(m.storage, "");
}

TEST_F(folder_loop_test, the_inventory_is_written_after_ticks) {
  // The key sets Star on the device and marks the monitor dirty, but only a tick hands the
  // inventory to the writer.
  take(terminal_event{key{key::kind::character, U'f'}});
  EXPECT_TRUE(m.dirty);
  EXPECT_FALSE(std::filesystem::exists(m.path("devices.json"))) << "a key waits for the tick";
  take(tick_msg{});
  // The flag is cleared when the document is handed in, not when the write ends. A failed outcome
  // sets it again, as the next test shows.
  EXPECT_FALSE(m.dirty);
  // The write runs on another thread, so devices.json may be read only after its outcome has
  // arrived.
  take_saved();
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(file("devices.json"), encode_inventory(m));
  EXPECT_NE(file("devices.json").find("\"Star\": true"), std::string::npos);
}

TEST_F(folder_loop_test, write_failures_go_to_storage) {
  // With the folder gone, neither events.log nor the inventory's temporary file can be opened, so
  // both paths fail in turn and the later error replaces the earlier one in storage.
  std::filesystem::remove_all(folder.path);
  take(scan{{{"192.168.1.6", ""}}, "", false});
  EXPECT_EQ(m.storage, "open " + m.path("events.log") + ": " + test::no_folder());
  // One line comes from the device added in SetUp, the other from the scan.
  EXPECT_EQ(m.events.size(), 2u) << "the line stays in memory";
  take(tick_msg{});
  take_saved();
  // The temporary file has a number in its name; any_number lets the expected text say N in its
  // place.
  EXPECT_EQ(test::any_number(m.storage), "open " + m.path("devices.tmp.N") + ": " + test::no_folder());
  EXPECT_TRUE(m.dirty) << "tried again at the next tick";
}

TEST_F(folder_loop_test, a_failed_inventory_write_is_shown_until_the_file_writes_again) {
  std::filesystem::remove_all(folder.path);
  // Set by hand instead of through a scan, so no new event line is involved and the error in
  // storage is the inventory's alone.
  m.dirty = true;
  take(tick_msg{});
  take_saved();
  const std::string failed = m.storage;
  EXPECT_EQ(test::any_number(failed), "open " + m.path("devices.tmp.N") + ": " + test::no_folder());
  // Still failing: the next tick hands the inventory again, and the error stays.
  take(tick_msg{});
  take_saved();
  EXPECT_EQ(m.storage, failed);
  EXPECT_TRUE(m.dirty);
  std::filesystem::create_directory(folder.path);
  take(tick_msg{});
  // No race with the writer: even if the file is already written, the outcome lies in the queue
  // until take_saved dispatches it, and only that clears the error.
  EXPECT_EQ(m.storage, failed) << "shown until the outcome comes back";
  take_saved();
  EXPECT_EQ(m.storage, "");
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(file("devices.json"), encode_inventory(m));
}

// Inventory writes that each wait until the test lets them go, keeping the documents given.
struct held_writes {
  expected<void> write(const std::string& doc) {
    std::unique_lock lock(mutex);
    // Recorded before the wait, so wait_for(1) returns once the writer is inside this call. The
    // wait gives up the mutex, which lets the test call the other methods meanwhile.
    docs.push_back(doc);
    changed.notify_all();
    // Let go after a while even when the test never does, so a loop that waits here fails
    // the test instead of hanging it.
    if (!changed.wait_for(lock, 10s, [&] { return open; })) timed_out = true;
    return {};
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return docs.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return docs;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> docs;
  bool open = false;
  bool timed_out = false;
};

TEST_F(folder_loop_test, a_slow_inventory_write_holds_up_nothing_and_the_latest_state_wins) {
  held_writes held;
  outcomes done;
  // Declared after held and done, which its functions capture by reference, so it is destroyed
  // before them.
  inventory_writer slow([&](const std::string& doc) { return held.write(doc); },
                        [&](expected<void> d) { done.push(std::move(d)); });
  folder_sink slow_sink{files.events, slow};
  loop_parts p{m, st, s, term, j, j, slow_sink, [] { return k_start; }};
  m.dirty = true;
  dispatch(p, tick_msg{});
  // The first document must be in the writer's hands before more are handed in; one still waiting
  // could be replaced, and first would then be missing from the list below.
  ASSERT_TRUE(held.wait_for(1));
  const std::string first = encode_inventory(m);
  // While that write is held, keys, results and ticks are handled and framed at once, and each
  // tick hands its state in.
  term.calls.clear();
  dispatch(p, scan{{{"192.168.1.6", ""}}, "", false});
  dispatch(p, terminal_event{key{key::kind::down, 0}});
  dispatch(p, tick_msg{});
  const std::string second = encode_inventory(m);
  dispatch(p, scan{{{"192.168.1.7", ""}}, "", false});
  dispatch(p, tick_msg{});
  const std::string third = encode_inventory(m);
  // Five messages were dispatched and three frames shown, all while the first write was still
  // held.
  EXPECT_EQ(term.calls, (std::vector<std::string>{"show", "show", "show"}));
  EXPECT_FALSE(m.dirty);
  // If the two were equal, the check below could not tell which one was written.
  ASSERT_NE(second, third);
  held.let_go();
  // Three documents were handed in but only two outcomes come: second was replaced by third before
  // its write began.
  for (int i = 0; i < 2; ++i) {
    auto outcome = done.next();
    ASSERT_TRUE(outcome) << "write " << i;
    dispatch(p, saved_msg{std::move(*outcome)});
  }
  EXPECT_EQ(held.seen(), (std::vector<std::string>{first, third}))
      << "the document waiting was replaced by the newer one";
  EXPECT_TRUE(slow.finish()) << "the last document handed in was written";
  EXPECT_FALSE(held.timed_out) << "the loop waited for a write";
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(m.storage, "");
}

TEST_F(folder_loop_test, the_export_key_copies_the_event_log_into_the_current_folder) {
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path);
  take(terminal_event{key{key::kind::character, U'e'}});
  // The current folder belongs to the whole process, so it is put back before any check can leave
  // the test and before the scratch folder is removed.
  std::filesystem::current_path(before);
  // The current folder, then the system's separator: "Saved .\quorvel-N.log" on Windows.
  ASSERT_TRUE(m.notice.starts_with("Saved " + join_path(".", "quorvel-"))) << m.notice;
  // Skips "Saved " (6 characters) and the dot with its separator (2), which leaves the bare file
  // name.
  EXPECT_EQ(slurp(folder.path + "/" + m.notice.substr(8)), file("events.log"));
  EXPECT_EQ(term.calls, std::vector<std::string>{"show"});
}

TEST(demo_sink, writes_no_line_and_no_inventory_and_exports_the_lines_in_memory) {
  scratch here;
  monitor m;
  m.demo = true;
  m.add("192.168.1.5", "", k_start);
  session_state st;
  settings s{false, true, false, false, ""};
  fake_terminal term;
  fake_jobs j;
  demo_sink demo;
  loop_parts parts{m, st, s, term, j, j, demo, [] { return k_start; }};
  m.dirty = true;
  dispatch(parts, tick_msg{});
  dispatch(parts, result{"192.168.1.5", m.Devices.at("192.168.1.5").serial, 3, "", false});
  // A folder sink would have cleared the flag at the tick.
  EXPECT_TRUE(m.dirty) << "the demo's inventory is never handed on";
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(here.path);
  dispatch(parts, terminal_event{key{key::kind::character, U'e'}});
  std::filesystem::current_path(before);
  ASSERT_TRUE(m.notice.starts_with("Saved " + join_path(".", "quorvel-"))) << m.notice;
  // The export joins the lines in the order of m.events, with a break between them and none added
  // after the last.
  EXPECT_EQ(slurp(here.path + "/" + m.notice.substr(8)), m.events[0] + "\n" + m.events[1]);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(here.path))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{m.notice.substr(8)}) << "nothing but the export";
}

}  // namespace
}  // namespace quorvel
