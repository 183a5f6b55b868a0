// Tick work and the intake of what background jobs send. Everything here runs on the loop's
// thread and reads no clock of its own.

#include "core/plan.hpp"
#include "core/vendor.hpp"
#include "session/rules.hpp"

namespace quorvel {

void tick_work(monitor& m, session_state& st, const settings& s, jobs& j, launcher& work,
               moment now) {
  std::int64_t t = m.tick;
  // Intervals are counted in ticks. Zero is a multiple of each, so the pass at tick 0 is due for
  // weather, update check and scan at once; weather is next due at tick 1800.
  if (!s.services_off && t % 1800 == 0) {
    if (t == 0) m.weather = "Weather …";
    j.weather();
  }
  if (!s.services_off && s.updates && t % 21600 == 0) j.check();
  // The flag keeps a second scan from starting while one runs: if the scan of tick 5 is still out
  // at tick 10, that turn is skipped and the next chance is tick 15.
  if (!m.demo && !st.scan_busy && t % 5 == 0) {
    st.scan_busy = true;
    j.scan();
  }
  m.schedule(work, now);
}

void on_scan(monitor& m, session_state& st, const settings& s, const scan& sc, moment now) {
  st.scan_busy = false;
  // Compared before the new warning is stored, so the event carries both the old and the new text,
  // and a warning that stays the same is not logged again.
  if (sc.warning != m.warning)
    m.log("Adapter status " + sc.warning, now.wall,
          {event_kind::adapter, m.net.IP, m.net.Name, m.net.MAC, m.warning, sc.warning, false});
  m.warning = sc.warning;
  m.offline = sc.offline;
  if (m.offline) {
    for (auto& [ip, d] : m.Devices) {
      d.since.reset();
      d.status = health::waiting;
    }
  }
  for (const auto& [ip, mac] : sc.peers)
    if (!s.device_list || m.Devices.contains(ip)) see_peer(m, st, ip, mac, now);
}

void see_peer(monitor& m, session_state& st, const std::string& ip, const std::string& mac,
              moment now) {
  if (auto both = st.conflicts.seen(ip, mac, now.steady))
    m.log("Address conflict on " + ip + ": " + both->first + " and " + both->second, now.wall);
  // Read before the add below, which registers the address; afterwards no device would look new.
  bool fresh = !m.Devices.contains(ip);
  m.add(ip, mac, now);
  if (fresh && has_show(m) && !in_show(m, mac))
    m.log("New device " + ip + " " + mac + " (" + std::string(vendor(mac)) + ") not in the show",
          now.wall, {event_kind::unknown, ip, "", mac, "", "", false});
}

void on_result(monitor& m, const result& r, launcher& work, moment now) {
  // Comes first, and also while offline: a slot not given back here would stay taken.
  work.finished(r);
  if (!m.offline) {
    m.accept(r, now);
  } else {
    m.idle(r);
  }
  // The freed slot goes to the next due device now, not at the next tick: per-host intervals
  // then hold as long as the slots can carry them.
  m.start_due(work, now);
}

std::string refused_advice(std::string_view program) {
  return "No ICMP: root, ping_group_range or sudo setcap cap_net_raw+ep " + std::string(program);
}

void on_probe_permission(monitor& m, const settings& s, const result& r, wall_time now) {
  // A lookup result carries ms 0, which below would pass for a probe that was sent and clear the
  // advice.
  if (r.dns || r.ms == k_unavailable) return;
  if (r.ms != k_refused) {
    m.refused.clear();
    return;
  }
  // The text doubles as the flag: eight refused probes in a row log one event, and a probe that
  // was sent rearms it.
  if (!m.refused.empty()) return;
  m.refused = refused_advice(s.program);
  m.log(m.refused, now);
}

void on_release(monitor& m, session_state& st, const settings& s, jobs& j, const release& r) {
  st.pending = r;
  if (r.Version.empty()) {
    // The offer went with the release; a download already running keeps its banner.
    if (!m.updating) m.update.clear();
    return;
  }
  m.update = "Update v" + r.Version + " available   u Install & restart";
  if (s.auto_update) install(m, st, j);
}

void on_update_failure(monitor& m, const error& e, wall_time now) {
  m.updating = false;
  m.update.clear();
  m.notice = "Update check or install failed: " + e.text;
  m.log(m.notice, now);
}

void on_unstarted(monitor& m, session_state& st, const unstarted_msg& u, wall_time now) {
  switch (u.which) {
    case job_kind::check:
    // Returns because on_update_failure has already logged the notice; a break would log it twice.
    case job_kind::stage: on_update_failure(m, u.why, now); return;
    case job_kind::scan:
      // No reading will come from this scan, so on_scan cannot clear the flag, and tick_work would
      // start no further scan.
      st.scan_busy = false;
      m.notice = "Could not start the neighbour scan: " + u.why.text;
      break;
    case job_kind::weather: m.notice = "Could not start the weather: " + u.why.text; break;
  }
  m.log(m.notice, now);
}

void install(monitor& m, session_state& st, jobs& j) {
  if (st.pending.Version.empty() || m.updating) return;
  // Blocks a second install while this one runs; on_update_failure clears it, so the pending
  // release can be tried again.
  m.updating = true;
  m.update = "Verifying download...";
  j.stage(st.pending);
}

}  // namespace quorvel
