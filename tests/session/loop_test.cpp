/*
 * Checks the session loop from outside: messages go in, and the tests read the monitor, the
 * terminal's calls, the sink's lines and the jobs asked for. Single steps go through dispatch(),
 * where an empty optional means go on and a string ends the session. Whole runs go through
 * run_loop(), which does a first tick's work by itself and then receives from a box until an
 * ending message. Many tables run their cases on one shared monitor, so a case can depend on those
 * before it. The last loop tests use the real clock, and the ticker is tested alone against a box.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/path.hpp"
#include "core/text.hpp"
#include "services/store.hpp"
#include "session/job_crew.hpp"
#include "session/live_jobs.hpp"
#include "session/loop.hpp"
#include "session/ticker.hpp"
#include "support/loop_fakes.hpp"
#include "support/memory_sink.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::fake_jobs;
using test::fake_terminal;
using test::k_start;

// A real-mode monitor with one device, whose lines, documents and exports stay in memory.
struct loop_test : testing::Test {
  // Writes the discovery's line out at once, so a test starts with one line in `out` and none
  // waiting in the monitor.
  void SetUp() override {
    m.weather = "Weather off";
    m.add("192.168.1.5", "00:1b:63:00:01:05", k_start);
    write_events(m, out);
  }
  // Looked up anew at each call, because tests change and erase records; at() throws if the
  // address is gone.
  device& d() { return m.Devices.at("192.168.1.5"); }
  // Handles one message without a box or a second thread, so a test can look at the state between
  // two messages.
  std::optional<std::string> take(box::message msg) { return dispatch(parts, std::move(msg)); }

  monitor m;
  session_state st;
  settings s{false, true, false, false, ""};
  fake_terminal term;
  fake_jobs j;
  test::memory_sink out;
  // Declared last because it is built from the members above it. The fake jobs fill two places:
  // the one that starts scans, weather, checks and staging, and the launcher that starts probes.
  // The clock stands still at k_start unless a test replaces it.
  loop_parts parts{m, st, s, term, j, j, out, [] { return k_start; }};
};

// Row y of a frame as text.
std::string row_text(const grid& g, int y) {
  // A cell outside ASCII adds several bytes, so an offset into the result equals a column only
  // while the cells before it are ASCII.
  std::string out;
  for (int x = 0; x < g.width(); ++x)
    append_utf8(out, g.at(x, y).ch);
  return out;
}

// Each message here leaves the session running and draws exactly one frame. The calls are cleared
// per case because the fake terminal goes on recording over the whole table.
TEST_F(loop_test, terminal_events_and_ticks_are_followed_by_a_frame) {
  struct {
    const char* name;
    box::message msg;
    std::vector<std::string> calls;
  } cases[] = {
      {"key", terminal_event{key{key::kind::character, U'?'}}, {"show"}},
      {"movement", terminal_event{key{key::kind::down, 0}}, {"show"}},
      // A resize forgets what is on screen first, so the frame repaints every cell.
      {"resize", terminal_event{resize{}}, {"resync", "show"}},
      {"tick", tick_msg{}, {"show"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    term.calls.clear();
    EXPECT_EQ(take(c.msg), std::nullopt);
    EXPECT_EQ(term.calls, c.calls);
    EXPECT_EQ(term.last.width(), 100);
    EXPECT_EQ(term.last.height(), 24);
  }
}

// An ending is a string that is present: empty for a plain end, the new build's path for a staged
// one. The comparison with `path` therefore also fails if dispatch() returns nullopt where "" is
// expected.
TEST_F(loop_test, ends_on_quit_keys_input_end_and_a_staged_build) {
  struct {
    const char* name;
    box::message msg;
    std::string path;
  } cases[] = {
      {"q", terminal_event{key{key::kind::character, U'q'}}, ""},
      {"ctrl-c", terminal_event{key{key::kind::ctrl_c, 0}}, ""},
      {"input closed", closed_msg{}, ""},
      {"staged", staged_msg{"/opt/quorvel/.quorvel-1234"}, "/opt/quorvel/.quorvel-1234"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    term.calls.clear();
    EXPECT_EQ(take(c.msg), c.path);
    EXPECT_TRUE(term.calls.empty()) << "no frame after the end";
  }
}

// The order of the cases matters. The probe result of 7 ms takes the device from Waiting to OK;
// the next one reports a loss, but for serial 9 while the record has serial 1, so the status has
// to stay OK. A last field of true makes a result the answer to a name lookup.
TEST_F(loop_test, job_answers_change_the_state_without_a_frame) {
  struct {
    const char* name;
    box::message msg;
    std::function<void(loop_test&)> check;
  } cases[] = {
      {"weather", weather_msg{"12°C Clear Local"},
       [](loop_test& t) { EXPECT_EQ(t.m.weather, "12°C Clear Local"); }},
      {"probe result", result{"192.168.1.5", 1, 7, "", false},
       [](loop_test& t) {
         EXPECT_EQ(t.d().status, health::ok);
         EXPECT_EQ(t.m.notice, "192.168.1.5   Waiting -> OK");
       }},
      {"result for another record", result{"192.168.1.5", 9, -1, "", false},
       [](loop_test& t) { EXPECT_EQ(t.d().status, health::ok); }},
      {"name", result{"192.168.1.5", 1, 0, "cam.local", true},
       [](loop_test& t) { EXPECT_EQ(t.d().Name, "cam.local"); }},
      {"scan", scan{{{"192.168.1.6", "00:1b:63:00:01:06"}}, "", false},
       [](loop_test& t) {
         EXPECT_TRUE(t.m.Devices.contains("192.168.1.6"));
         EXPECT_FALSE(t.st.scan_busy);
       }},
      {"offer", release{"0.2.0", {}},
       [](loop_test& t) {
         EXPECT_EQ(t.m.update, "Update v0.2.0 available   u Install & restart");
       }},
      {"update failure", error{"checksum mismatch"},
       [](loop_test& t) {
         EXPECT_EQ(t.m.notice, "Update check or install failed: checksum mismatch");
       }},
  };
  // Set as if a scan were under way, so that the scan case has something to clear.
  st.scan_busy = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(c.msg), std::nullopt);
    EXPECT_TRUE(term.calls.empty());
    c.check(*this);
  }
  // The next frame shows what came in.
  take(tick_msg{});
  EXPECT_NE(term.last.row_text(1).find("12°C Clear Local"), std::string::npos)
      << term.last.row_text(1);
}

// The fake jobs send no answers by themselves, so what the first tick started is still open at the
// second, which must not start it again.
TEST_F(loop_test, ticks_run_the_tick_work) {
  take(tick_msg{});
  take(tick_msg{});
  EXPECT_EQ(m.tick, 2);
  EXPECT_EQ(j.scans, 1) << "the first scan has not answered yet";
  EXPECT_EQ(j.probes, 1) << "the device is busy until its result comes";
}

TEST_F(loop_test, run_takes_the_first_tick_then_messages_until_the_end) {
  box b(k_capacity);
  // The loop has not taken the first tick yet: the second one is refused, not queued.
  EXPECT_TRUE(b.offer(tick_msg{}));
  EXPECT_FALSE(b.offer(tick_msg{}));
  ASSERT_TRUE(b.send(weather_msg{"8°C Rain"}));
  ASSERT_TRUE(b.send(terminal_event{key{key::kind::character, U'q'}}));
  EXPECT_EQ(run_loop(parts, b), "");
  EXPECT_EQ(m.tick, 2) << "the first tick's work and one coalesced tick";
  EXPECT_EQ(m.weather, "8°C Rain");
  // One frame for the loop's own first tick and one for the queued tick; the weather draws none,
  // and q ends the loop before another.
  EXPECT_EQ(term.calls, (std::vector<std::string>{"show", "show"}));
}

TEST_F(loop_test, run_returns_the_staged_path) {
  box b(k_capacity);
  ASSERT_TRUE(b.send(staged_msg{"/tmp/new"}));
  // Still in the box when the staged build ends the loop, so it cannot replace the path with an
  // empty one.
  ASSERT_TRUE(b.send(closed_msg{}));
  EXPECT_EQ(run_loop(parts, b), "/tmp/new");
}

// The messages are queued before the loop starts, so their order is fixed. The offered tick keeps
// its place between the key and the loss, which is why it still sees OK.
TEST_F(loop_test, the_watcher_sees_the_state_after_each_message_until_the_end) {
  // What the watcher saw: whether the message was a tick, and the device's word then.
  std::vector<std::pair<bool, std::string>> seen;
  parts.watch = [&](const monitor& w, moment, bool tick) {
    seen.emplace_back(tick, std::string(w.Devices.at("192.168.1.5").state()));
  };
  box b(k_capacity);
  ASSERT_TRUE(b.send(result{"192.168.1.5", 1, 7, "", false}));
  ASSERT_TRUE(b.send(terminal_event{key{key::kind::character, U'?'}}));
  ASSERT_TRUE(b.offer(tick_msg{}));
  ASSERT_TRUE(b.send(result{"192.168.1.5", 1, -1, "", false}));
  ASSERT_TRUE(b.send(terminal_event{key{key::kind::character, U'q'}}));
  EXPECT_EQ(run_loop(parts, b), "");
  EXPECT_EQ(seen,
            (std::vector<std::pair<bool, std::string>>{
                {true, "Waiting"}, {false, "OK"}, {false, "OK"}, {true, "OK"}, {false, "Loss"}}))
      << "the first tick's work, each message after it is handled, nothing after q";
}

// The sink and the watcher write into the fake terminal's own list of calls, so a single vector
// holds the order across all three. The cases build on each other: the inventory is handed out at
// a tick, so the change made by the result shows up only at the tick after the key, and the tick
// after that has nothing left to hand out.
TEST_F(loop_test, after_each_message_events_inventory_watcher_and_frame_follow_in_that_order) {
  // What the loop handed out, in order, told by the sink, the watcher and the terminal.
  struct journal_sink : test::memory_sink {
    explicit journal_sink(std::vector<std::string>& j) : journal(j) {}
    expected<void> append(std::string_view line) override {
      journal.push_back("event");
      return memory_sink::append(line);
    }
    void hand(std::string document) override {
      journal.push_back("inventory");
      memory_sink::hand(std::move(document));
    }
    // A reference to term.calls, not a copy; otherwise the sink's entries would not be interleaved
    // with the terminal's.
    std::vector<std::string>& journal;
  } sink{term.calls};
  loop_parts told{m, st, s, term, j, j, sink, [] { return k_start; },
                  [&](const monitor&, moment, bool) { term.calls.push_back("watch"); }};
  const struct {
    const char* name;
    box::message msg;
    std::vector<std::string> order;
  } cases[] = {
      {"tick with a discovery waiting", tick_msg{},
       {"event", "inventory", "watch", "show"}},
      {"result", result{"192.168.1.5", 1, 7, "", false}, {"event", "watch"}},
      {"key", terminal_event{key{key::kind::character, U'f'}}, {"watch", "show"}},
      {"tick after the key", tick_msg{}, {"inventory", "watch", "show"}},
      {"tick with nothing new", tick_msg{}, {"watch", "show"}},
      {"scan", scan{{{"192.168.1.6", ""}}, "", false}, {"event", "watch"}},
      // No watcher and no frame after the end.
      {"quit", terminal_event{key{key::kind::character, U'q'}}, {}},
  };
  // Logged straight into the monitor, without a message, so the line is still unwritten when the
  // first case's tick arrives. The set-up's own line has already gone to `out`.
  m.log("Adapter status ok", k_start.wall);
  m.dirty = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    term.calls.clear();
    dispatch(told, c.msg);
    EXPECT_EQ(term.calls, c.order);
  }
}

TEST_F(loop_test, event_lines_go_to_the_sink_as_soon_as_their_message_is_handled) {
  // The time is the wall clock of k_start, the moment at which the set-up added the device.
  const std::string first = "2023-11-14T22:13:20Z  192.168.1.5 discovered 00:1b:63:00:01:05";
  ASSERT_EQ(out.lines, std::vector<std::string>{first});
  take(scan{{{"192.168.1.6", "00:1b:63:00:01:06"}}, "", false});
  EXPECT_EQ(out.lines.size(), 2u) << "no tick needed";
  EXPECT_TRUE(m.unwritten.empty());
  EXPECT_TRUE(out.documents.empty()) << "the inventory waits for the tick";
  take(tick_msg{});
  ASSERT_EQ(out.documents.size(), 1u);
  // Nothing touches the monitor between the tick and this line, so encoding it again must give the
  // document that was handed out.
  EXPECT_EQ(out.documents[0], encode_inventory(m));
  EXPECT_FALSE(m.dirty);
}

// A first scan of a large network logs a line a host; once handed out, the lists keep no
// buffer of that size for the rest of the session.
TEST_F(loop_test, a_scan_of_many_hosts_leaves_no_buffers_behind) {
  scan many;
  for (int i = 0; i < 1000; ++i)
    many.peers.emplace("10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), "");
  take(std::move(many));
  EXPECT_EQ(out.lines.size(), 1001u);
  EXPECT_TRUE(m.unwritten.empty());
  // Emptying a vector with clear() keeps its buffer, so size alone would not show that the memory
  // was given back.
  EXPECT_EQ(m.unwritten.capacity(), 0u);
  EXPECT_TRUE(m.happened.empty());
  EXPECT_EQ(m.happened.capacity(), 0u);
}

// Two failures share m.storage: a line that could not be appended and an inventory that could not
// be saved. Each success may clear only its own kind, so the steps fail both in turn and then let
// the line succeed before the inventory does.
TEST_F(loop_test, sink_failures_go_to_storage_and_the_notice) {
  out.failure = error{"disk full"};
  take(scan{{{"192.168.1.6", ""}}, "", false});
  EXPECT_EQ(m.storage, "disk full");
  EXPECT_EQ(m.events.size(), 2u) << "the line stays in memory";
  // The export meets the same failure as the append, but its answer belongs to a key press and so
  // goes to the notice.
  take(terminal_event{key{key::kind::character, U'e'}});
  EXPECT_EQ(m.notice, "disk full");
  take(tick_msg{});
  // The answer to an inventory handed out earlier. The hand-over cleared `dirty`, so a failed save
  // has to set it again or the change would never reach the disk.
  take(saved_msg{fail("no room")});
  EXPECT_EQ(m.storage, "no room");
  EXPECT_TRUE(m.dirty) << "handed again at the next tick";
  out.failure.reset();
  // The device goes from Waiting to OK, which logs a line, and this time the append works.
  take(result{"192.168.1.5", d().serial, 3, "", false});
  EXPECT_EQ(m.storage, "no room") << "a line written clears only a failed line";
  take(saved_msg{{}});
  EXPECT_EQ(m.storage, "");
}

// The export holds the discovery and the change to OK, in the order written. Only the key draws a
// frame, hence the single "show".
TEST_F(loop_test, the_export_key_copies_the_sinks_event_log) {
  take(result{"192.168.1.5", d().serial, 3, "", false});
  take(terminal_event{key{key::kind::character, U'e'}});
  EXPECT_EQ(m.notice, "Saved memory-1.log");
  ASSERT_EQ(out.exports.size(), 1u);
  EXPECT_EQ(out.exports[0], out.lines[0] + "\n" + out.lines[1] + "\n");
  EXPECT_EQ(term.calls, std::vector<std::string>{"show"});
}

// A thread start that always fails as the system does when it has no thread to give.
std::thread no_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Uses the real live_jobs on a crew that can start nothing. A failed start does not throw out of
// the call but comes back as an unstarted_msg, and dispatch() turns it into a notice and a log
// line.
TEST_F(loop_test, a_job_whose_thread_cannot_start_is_reported_to_the_loop) {
  const std::string why = "start a thread: " +
                          std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const struct {
    const char* name;
    std::function<void(jobs&)> start;
    std::string notice;
  } cases[] = {
      {"scan", [](jobs& live) { live.scan(); }, "Could not start the neighbour scan: " + why},
      {"weather", [](jobs& live) { live.weather(); }, "Could not start the weather: " + why},
      {"check", [](jobs& live) { live.check(); }, "Update check or install failed: " + why},
      {"stage", [](jobs& live) { live.stage(release{"0.2.0", {}}); },
       "Update check or install failed: " + why},
  };
  auto b = std::make_shared<box>(k_capacity);
  job_crew crew(no_thread);
  live_jobs live(b, m.net, "", "", crew);
  loop_parts p{m, st, s, term, live, j, out, [] { return k_start; }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are raised before each case, so each report meets a scan and an update that seem
    // to be under way.
    st.scan_busy = true;
    m.updating = true;
    c.start(live);
    EXPECT_EQ(crew.kept(), 0u);
    // No thread was started, so the report must already be in the box when the call above returns.
    auto msg = b->receive();
    ASSERT_TRUE(std::holds_alternative<unstarted_msg>(msg));
    EXPECT_EQ(dispatch(p, std::move(msg)), std::nullopt);
    EXPECT_EQ(m.notice, c.notice);
    EXPECT_EQ(out.lines.back(), "2023-11-14T22:13:20Z  " + c.notice);
  }
  // Each kind's report leaves its own state alone, and the scan's frees the next scan.
  EXPECT_FALSE(m.updating);
  // The weather's report must not free a scan that is still running; only the scan's own report
  // does.
  st.scan_busy = true;
  take(unstarted_msg{job_kind::weather, error{why}});
  EXPECT_TRUE(st.scan_busy);
  take(unstarted_msg{job_kind::scan, error{why}});
  EXPECT_FALSE(st.scan_busy);
}

// In the first round tick 1 asks for a scan, the report frees it, and ticks 2 to 5 pass; the
// second round begins with tick 6, which has to ask again. The failure travels through the box, so
// the scan counts as busy until that message is handled.
TEST_F(loop_test, a_tick_whose_scan_cannot_start_scans_again_five_ticks_later) {
  auto b = std::make_shared<box>(k_capacity);
  job_crew crew(no_thread);
  live_jobs live(b, m.net, "", "", crew);
  loop_parts p{m, st, s, term, live, j, out, [] { return k_start; }};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(dispatch(p, tick_msg{}), std::nullopt) << "no exception out of the tick";
    EXPECT_TRUE(st.scan_busy);
    dispatch(p, b->receive());
    EXPECT_FALSE(st.scan_busy);
    for (int i = 0; i < 4; ++i)
      dispatch(p, tick_msg{});
  }
}

// Outcomes for the loop's device in order; `bells` after each, counted from the start.
struct bell_case {
  const char* name;
  bool vip;
  bell_scope scope;
  // Round trips in milliseconds, -1 for a probe without an answer. After an answer the first miss
  // means Loss and the third in a row means Down: 5, -1, -1, -1 gets there, while 5, -1, -1, 5,
  // -1, -1 does not, because the second 5 starts the count again.
  std::vector<std::int64_t> outcomes;
  int bells;
};

TEST_F(loop_test, the_bell_rings_once_when_a_device_in_scope_reaches_down) {
  const bell_case cases[] = {
      {"vip: not at Loss, once at Down", true, bell_scope::vip, {5, -1, -1, -1, -1}, 1},
      {"not a vip", false, bell_scope::vip, {5, -1, -1, -1}, 0},
      {"everyone", false, bell_scope::all, {5, -1, -1, -1}, 1},
      {"off", true, bell_scope::off, {5, -1, -1, -1}, 0},
      {"loss only", true, bell_scope::all, {5, -1, -1, 5, -1, -1}, 0},
  };
  for (const bell_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Added afresh for each case and erased at its end, so no case inherits misses from the one
    // before. `seven` refers to the record inside Devices and must not be used after the erase.
    m.add("192.168.1.7", "00:1b:63:00:01:07", k_start);
    device& seven = m.Devices.at("192.168.1.7");
    seven.VIP = c.vip;
    s.bell = c.scope;
    term.bells = 0;
    // What the bell remembers lives in the monitor, not in the device, so a new record alone would
    // not reset it.
    m.alerts = {};
    for (std::int64_t ms : c.outcomes)
      take(result{seven.IP, seven.serial, ms, "", false});
    EXPECT_EQ(term.bells, c.bells);
    m.Devices.erase("192.168.1.7");
  }
}

// The outer loop goes over the outcomes, so every device gets its third miss in the last round.
// The twenty changes to Down arrive as twenty messages, but at the same moment of the fixed clock,
// and must share one ring.
TEST_F(loop_test, twenty_devices_down_at_once_ring_once) {
  s.bell = bell_scope::all;
  std::vector<std::string> ips;
  for (int i = 0; i < 20; ++i) {
    ips.push_back("192.168.1." + std::to_string(100 + i));
    m.add(ips.back(), "", k_start);
  }
  for (std::int64_t ms : {5, -1, -1, -1})
    for (const std::string& ip : ips)
      take(result{ip, m.Devices.at(ip).serial, ms, "", false});
  EXPECT_EQ(term.bells, 1);
  EXPECT_EQ(std::count_if(m.events.begin(), m.events.end(),
                          [](const std::string& e) { return e.ends_with("Loss -> Down"); }),
            20)
      << "every change is logged";
}

// The first title describes a device still Waiting. The result makes the summary "all good", which
// the terminal learns at the next tick's frame; the key's frame has the same summary and sets
// nothing. The resize sets the title again although its text is unchanged.
TEST_F(loop_test, the_title_follows_the_summary_and_is_set_only_when_it_changes) {
  take(tick_msg{});
  take(tick_msg{});
  EXPECT_EQ(term.titles, (std::vector<std::string>{"Quorvel: 1 devices, 0 OK, 1 unconfirmed"}));
  take(result{"192.168.1.5", d().serial, 5, "", false});
  EXPECT_EQ(term.titles.size(), 1u) << "results draw no frame";
  take(tick_msg{});
  take(terminal_event{key{key::kind::down, 0}});
  EXPECT_EQ(term.titles.back(), "Quorvel: all good");
  EXPECT_EQ(term.titles.size(), 2u);
  // After a resize (also after going on from a stop) the title is set again.
  take(terminal_event{resize{}});
  EXPECT_EQ(term.titles.size(), 3u);
}

TEST_F(loop_test, m_mutes_the_bell_for_fifteen_minutes_and_again_unmutes) {
  moment now = k_start;
  // Captured by reference, so the test moves the loop's time by assigning to `now`.
  parts.now = [&now] { return now; };
  s.bell = bell_scope::all;
  take(terminal_event{key{key::kind::character, U'm'}});
  EXPECT_TRUE(m.events.back().ends_with("  Alerts muted for 15 minutes"));
  // The frame is 100 columns wide, so this compares the last twenty, padding included.
  EXPECT_EQ(row_text(term.last, 20).substr(80), "   Bell muted 15:00 ");
  now = now + std::chrono::seconds(1);
  take(tick_msg{});
  EXPECT_NE(row_text(term.last, 20).find("Bell muted 14:59"), std::string::npos);
  for (std::int64_t ms : {5, -1, -1, -1})
    take(result{"192.168.1.5", d().serial, ms, "", false});
  EXPECT_EQ(term.bells, 0);
  EXPECT_EQ(word(d().status), "Down") << "the words do not change when muted";
  // Exactly the end of the mute, not a moment later: the tick at this time already has to switch
  // the alerts on.
  now = k_start + k_mute_time;
  take(tick_msg{});
  EXPECT_TRUE(m.events.back().ends_with("  Alerts on"));
  EXPECT_EQ(row_text(term.last, 20).find("Bell muted"), std::string::npos);
  // The answer of 5 ms takes the device out of Down first; without it there would be no new change
  // to Down and nothing to ring for.
  for (std::int64_t ms : {5, -1, -1, -1})
    take(result{"192.168.1.5", d().serial, ms, "", false});
  EXPECT_EQ(term.bells, 1);
  // Mutes and unmutes by key. The count of two below is one "Alerts on" from the mute running out
  // and one from the second press.
  take(terminal_event{key{key::kind::character, U'm'}});
  take(terminal_event{key{key::kind::character, U'm'}});
  EXPECT_TRUE(m.events.back().ends_with("  Alerts on"));
  EXPECT_EQ(std::count_if(m.events.begin(), m.events.end(),
                          [](const std::string& e) { return e.ends_with("  Alerts on"); }),
            2);
}

TEST_F(loop_test, the_hook_is_told_every_event_but_health_while_muted) {
  std::mutex mutex;
  std::vector<std::string> told;
  // Declared after the mutex and the list its runner uses, so it is destroyed before them. The
  // runner notes the kind of event and the old and new words, which are empty for events without a
  // change of health.
  event_hook hook("/hook", "192.168.1.0/24",
                  [&](const std::string&, const environment& env, std::string_view,
                      std::chrono::milliseconds, const std::atomic<bool>&) -> expected<run_end> {
                    std::lock_guard lock(mutex);
                    told.push_back(env[0].second + " " + env[4].second + ">" + env[5].second);
                    // The size is read after the push, so it is the second event, the change to
                    // OK, whose run fails with exit code 3. Its output contains a control
                    // character, which the log line must show escaped.
                    return run_end{run_end::how::exited, told.size() == 2 ? 3 : 0, "bad\x1b"};
                  });
  parts.hook = &hook;
  take(result{"192.168.1.5", d().serial, 5, "", false});
  take(terminal_event{key{key::kind::character, U'm'}});
  // A change from OK to Loss during the mute. It has no entry in the expected list, while the
  // discovery after it does.
  take(result{"192.168.1.5", d().serial, -1, "", false});
  take(scan{{{"192.168.1.6", "00:1b:63:00:01:06"}}, "", false});
  take(terminal_event{key{key::kind::character, U'm'}});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (told.size() == 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mutex);
    // The first is the set-up's discovery, logged before any message.
    EXPECT_EQ(told, (std::vector<std::string>{"discovered >", "health Waiting>OK", "mute >",
                                              "discovered >", "unmute >"}));
  }
  take(tick_msg{});
  EXPECT_TRUE(std::any_of(m.events.begin(), m.events.end(), [](const std::string& e) {
    return e.ends_with("  Event hook failed: /hook exit 3: bad\\x1b");
  }));
  // The hook is a local and ends before the fixture's parts do, so the pointer must not stay
  // behind.
  parts.hook = nullptr;
}

// Probes that note when each started (on the steady clock) and what its record's `next` was,
// and end the session once `enough` have started. No result ever comes back.
struct noted_probes : launcher {
  noted_probes(box& b, size_t enough) : b(b), enough(enough) {}
  bool probe(const device& d) override {
    starts.emplace_back(std::chrono::steady_clock::now(), d.next);
    // Compared with == so the end is offered once, even if further probes start in the same pass.
    // This runs on the loop's own thread, the one that empties the box, so it must not wait for
    // room.
    if (starts.size() == enough) b.offer(closed_msg{});
    return true;
  }
  bool lookup(const device&) override { return false; }
  void finished(const result&) override {}
  // No limit, so a due device is never held back for want of a free probe.
  size_t free_probes() const override { return SIZE_MAX; }

  box& b;
  size_t enough;
  std::vector<std::pair<steady_time, std::optional<steady_time>>> starts;
};

// Ends the session after `limit` unless destroyed first, so that a loop that waits for ever
// fails instead of hanging.
struct watchdog {
  watchdog(box& b, std::chrono::seconds limit)
      : thread([&b, limit](std::stop_token stop) {
          std::mutex mutex;
          // The _any variant is needed because std::condition_variable has no wait that takes a
          // stop token.
          std::condition_variable_any cv;
          std::unique_lock lock(mutex);
          if (!cv.wait_for(lock, stop, limit, [] { return false; })) b.offer(closed_msg{});
        }) {}
  // Its destructor requests a stop and joins, so a test that finishes early does not sit out the
  // limit. The thread uses the box until then, so the box must be declared before the watchdog.
  std::jthread thread;
};

TEST_F(loop_test, a_device_coming_due_between_messages_is_probed_by_a_pass_of_its_own) {
  box b(k_capacity);
  noted_probes probes(b, 1);
  std::vector<bool> told;  // the watcher's calls: after a tick or not
  loop_parts live{m, st, s, term, j, probes, out, moment::now,
                  [&](const monitor&, moment, bool tick) { told.push_back(tick); }};
  d().Name = "cam";
  const steady_time start = std::chrono::steady_clock::now();
  // Not yet due at the first tick's work, and no message follows, so the loop has to wake by
  // itself for this time.
  m.due_at(d(), start + 300ms);
  watchdog dog(b, 20s);
  EXPECT_EQ(run_loop(live, b), "");
  ASSERT_EQ(probes.starts.size(), 1u) << "probed with no message to wake the loop";
  // The device is due after 300 ms, so this bound lets a device that is not a VIP start up to 50
  // ms early.
  EXPECT_GE(probes.starts[0].first - start, 250ms) << "no earlier than the slack before it";
  EXPECT_EQ(told, (std::vector<bool>{true, false})) << "the first tick's work, then the pass";
}

TEST_F(loop_test, passes_of_its_own_come_no_closer_than_the_gap_and_start_vip_devices_on_time) {
  box b(k_capacity);
  constexpr int k_devices = 12;
  noted_probes probes(b, k_devices);
  std::vector<steady_time> passes;
  loop_parts live{m, st, s, term, j, probes, out, moment::now,
                  [&](const monitor&, moment now, bool tick) {
                    // No other message is sent before the end, so a call that is not for a tick is
                    // one of the loop's own passes.
                    if (!tick) passes.push_back(now.steady);
                  }};
  // Removes the set-up's device, whose probe would otherwise count towards the twelve.
  m.Devices.clear();
  const steady_time start = std::chrono::steady_clock::now();
  // One VIP device due every millisecond: each pass takes those whose time has come.
  for (int i = 0; i < k_devices; ++i) {
    std::string ip = "192.168.1." + std::to_string(10 + i);
    m.add(ip, "", k_start);
    device& v = m.Devices.at(ip);
    v.Name = "vip";
    m.set_vip(v, true);
    m.due_at(v, start + 200ms + std::chrono::milliseconds(i));
  }
  watchdog dog(b, 20s);
  EXPECT_EQ(run_loop(live, b), "");
  ASSERT_EQ(probes.starts.size(), size_t(k_devices)) << "each probed by a pass of the loop's own";
  // `next` was noted inside probe(), so it is the time the device was waiting for. The comparison
  // is strict: VIP devices get none of the early start allowed to others.
  for (const auto& [at, next] : probes.starts)
    EXPECT_GT(at, *next) << "a VIP device starts once its time has passed";
  // With fewer than two passes the loop below would compare nothing and the gap would go untested.
  ASSERT_GE(passes.size(), 2u);
  for (size_t i = 1; i < passes.size(); ++i)
    EXPECT_GE(passes[i] - passes[i - 1], k_pass_gap) << "pass " << i;
}

TEST(ticker, offers_each_period_and_a_full_mailbox_drops_ticks) {
  auto b = std::make_shared<box>(k_capacity);
  // Written by the ticker's thread and read here, hence atomic. They are declared outside the
  // block so that they outlive that thread.
  std::atomic<int> offered = 0, taken = 0;
  auto wait_for = [](const std::atomic<int>& n, int at_least) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (n < at_least && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return n >= at_least;
  };
  {
    ticker clock(
        [&, b] {
          // `taken` is raised before `offered`, so once four offers are counted, the outcome of
          // each of them is already in `taken`.
          if (b->offer(tick_msg{})) ++taken;
          ++offered;
        },
        5ms);
    // Several periods pass while nobody receives: one tick waits, the others were dropped.
    ASSERT_TRUE(wait_for(offered, 4));
    EXPECT_EQ(taken, 1);
    EXPECT_TRUE(std::holds_alternative<tick_msg>(b->receive()));
    // Once the receiver has caught up, the next period's tick gets in.
    ASSERT_TRUE(wait_for(taken, 2));
    EXPECT_TRUE(std::holds_alternative<tick_msg>(b->receive()));
  }
  // Destroying the ticker waited for its thread: it offers nothing afterwards.
  int last = offered;
  // Six periods of 5 ms, long enough for a thread still running to be noticed.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(offered, last);
}

}  // namespace
}  // namespace quorvel
