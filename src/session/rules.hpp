#pragma once

#include <functional>
#include <string>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "core/network.hpp"
#include "core/show.hpp"
#include "services/store.hpp"
#include "services/update.hpp"
#include "ui/input.hpp"

namespace quorvel {

/// What start-up tells the session.
struct settings {
  bool device_list = false;           ///< -devices was given: no new discoveries
  bool services_off = false;          ///< -local or -demo: no weather, no update check
  bool auto_update = false;           ///< install announced updates without a key press
  bool updates = false;               ///< the build has an update service and key
  std::string location;               ///< -location, handed to the weather job
  std::string program = "quorvel";    ///< full path of the running executable, named in advice
  bool headless = false;              ///< no terminal: no frames, no keys, stopped by signals
  bell_scope bell = bell_scope::off;  ///< whose entering Down rings the bell
  std::string hook{};                 ///< the event hook program; empty: none
};

/// The advice shown when this process may open no ICMP socket: what is refused and how to
/// allow it (root, the ping_group_range setting, or the capability on `program`).
std::string refused_advice(std::string_view program);

/// Told on the loop's thread after every pass of tick work (`tick` set) and after every other
/// message the loop handled, with the state as it then is.
using watcher = std::function<void(const monitor& m, moment now, bool tick)>;

/// The background jobs that tick work and keys start. The session's own implementation
/// (`live_jobs`) runs each on a thread of its crew that sends one value back, or reports a
/// start that failed as an `unstarted_msg`; tests record the calls.
class jobs {
 public:
  virtual ~jobs() = default;
  virtual void scan() = 0;
  virtual void weather() = 0;
  virtual void check() = 0;
  virtual void stage(const release& r) = 0;
};

/// The background jobs by kind.
enum class job_kind { scan, weather, check, stage };

/// A job that could not start: no thread was to be had.
struct unstarted_msg {
  job_kind which;
  error why;
};

/// Session state kept outside the monitor.
struct session_state {
  bool scan_busy = false;
  release pending;             ///< the latest release offered; an empty version when none
  std::string title{};         ///< the window title last set; empty: set it at the next frame
  conflict_watch conflicts{};  ///< the MACs seen at each address, for address conflicts
};

/// What a key asks of the session: go on, end, or export the event log (which the shell writes).
enum class verdict { stay, quit, export_log, export_show };

/// One pass of tick work: job starts and scheduling. The caller saves and draws afterwards.
void tick_work(monitor& m, session_state& st, const settings& s, jobs& j, launcher& work,
               moment now);

/// Handles one key press.
verdict on_key(monitor& m, session_state& st, jobs& j, const key& k, moment now = {});

/// The `m` key: mutes the bell and the hook's health events for `k_mute_time`, or unmutes.
void toggle_mute(monitor& m, moment now);
/// Ends the mute: "Alerts on".
void unmute(monitor& m, wall_time now);

/// Folds one neighbour-table reading into the state.
void on_scan(monitor& m, session_state& st, const settings& s, const scan& sc, moment now);
/// Registers the peer `ip` at `mac` from a reading: logs an address conflict when two MACs take
/// turns at it, and a new device the network's show does not list.
void see_peer(monitor& m, session_state& st, const std::string& ip, const std::string& mac,
              moment now);

/// Takes one worker result: frees its slot, accepts it (while offline only frees the device),
/// and runs a scheduling pass so that the free slot is used at once.
void on_result(monitor& m, const result& r, launcher& work, moment now);

/// After a probe result: a probe refused for lack of permission raises `refused_advice` once
/// (the status line's `refused` and one event); a probe that could be sent clears it.
void on_probe_permission(monitor& m, const settings& s, const result& r, wall_time now);

/// A release offered by the update check (empty version: up to date).
void on_release(monitor& m, session_state& st, const settings& s, jobs& j, const release& r);

/// A failure of the update check or of staging.
void on_update_failure(monitor& m, const error& e, wall_time now);

/// A job that could not start: a scan frees the scan for the next tick that is due one, an
/// update check or staging fails as `on_update_failure`, and a scan or weather job is logged
/// and shown as "Could not start the neighbour scan: " (or "the weather: ") and the reason.
void on_unstarted(monitor& m, session_state& st, const unstarted_msg& u, wall_time now);

/// Starts staging the pending release unless there is none or staging already runs.
void install(monitor& m, session_state& st, jobs& j);

}  // namespace quorvel
