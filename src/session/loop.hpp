#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "core/network.hpp"
#include "platform/terminal.hpp"
#include "services/hook.hpp"
#include "services/store.hpp"
#include "services/update.hpp"
#include "session/mailbox.hpp"
#include "session/rules.hpp"

namespace quorvel {

/// One second has passed.
struct tick_msg {};
/// Input ended, or the process was asked to end.
struct closed_msg {};
/// The weather job's display text.
struct weather_msg {
  std::string text;
};
/// The staging job verified and placed a new build at `path`.
struct staged_msg {
  std::string path;
};

/// The inventory writer finished a write.
struct saved_msg {
  expected<void> done;
};

/// The loop's mailbox: terminal events, the end of input, ticks, worker results, neighbour
/// scans, weather texts, update offers, staged builds, update failures, inventory writes and
/// jobs that could not start.
using box = mailbox<terminal_event, closed_msg, tick_msg, result, scan, weather_msg, release,
                    staged_msg, error, saved_msg, unstarted_msg>;
/// Room per kind: ticks coalesce (one pending at most); results are bounded by the probe and
/// lookup slots; one of each job kind runs at a time; two update failures; two writes' outcomes
/// (the writer waits for room, at most one write a tick); one unstarted job of each kind (a
/// scan or staging is not started again before its report is taken, and weather and update
/// checks start hours apart).
inline constexpr std::array<size_t, box::kinds> k_capacity{8, 1, 1, 32, 1, 1, 1, 1, 2, 2, 4};

/// The least time between two passes the loop runs on its own, between messages: the devices
/// that come due meanwhile go together. Well inside the slack, so that a pass still starts each
/// device before it is due; a VIP device, started only once due, waits at most this long.
inline constexpr std::chrono::milliseconds k_pass_gap{10};

/// What the loop works on and through. The loop's thread is the only one that touches `m`
/// and `st`; `now` reads the clocks (tests pass a fixed moment).
struct loop_parts {
  monitor& m;
  session_state& st;
  const settings& s;
  terminal& term;
  jobs& j;
  launcher& work;
  /// Where event lines, the inventory and exports go; inventory outcomes come back as
  /// `saved_msg`.
  data_sink& out;
  std::function<moment()> now = moment::now;
  /// Sees the state after the first tick's work and after every message that does not end the
  /// session. May be empty.
  watcher watch = {};
  /// The event hook; none without -on-event.
  event_hook* hook = nullptr;
};

/// The alert layer over what the last message logged: ends a mute whose time is up, rings the
/// bell once for the changes that call for it, hands the events to the hook (health events not
/// while muted) and logs what the hook reports.
void take_alerts(loop_parts& p, moment now);

/// Takes one message, then hands out what it changed, in this order: the new event lines to
/// the sink, the changed inventory to the sink after a tick, the state to the watcher, and the
/// frame when one is due; a message that ends the session is followed by the first two only.
/// Ticks run the tick work;
/// ticks, keys and resizes are followed by a frame (a resize repaints every cell); results,
/// scans, weather texts and update messages change the state and wait for the next frame.
/// Returns the staged build's path (empty when the operator quit) once the session ends,
/// nothing while it goes on.
std::optional<std::string> dispatch(loop_parts& p, box::message msg);

/// A scheduling pass between messages, when the monitor's next one is due (`next_pass`), then
/// the hand-out that follows a result.
void pass_due(loop_parts& p);

/// Runs the first tick's work and frame, then takes messages from `b` until the session ends;
/// returns the staged build's path, empty when there is none. While no message comes, it runs
/// `pass_due` when the monitor asks for a pass, no sooner than `k_pass_gap` after the last.
std::string run_loop(loop_parts& p, box& b);

/// Draws the state into a frame of the terminal's size and shows it.
void show_frame(terminal& t, monitor& m, moment now);

}  // namespace quorvel
