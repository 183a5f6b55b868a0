#include "session.hpp"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <thread>

#include "grid.hpp"
#include "mailbox.hpp"
#include "screen.hpp"

namespace quorvel {

using namespace std::chrono_literals;

// Decisions: everything here runs on the loop's thread and reads no clock of its own.

void tick_work(monitor& m, session_state& st, const settings& s, jobs& j, launcher& work,
               moment now) {
  std::int64_t t = m.tick;
  if (!s.services_off && t % 1800 == 0) {
    if (t == 0) m.weather = "Weather …";
    j.weather();
  }
  if (!s.services_off && s.updates && t % 21600 == 0) j.check();
  if (!m.demo && !st.scan_busy && t % 5 == 0) {
    st.scan_busy = true;
    j.scan();
  }
  m.schedule(work, now);
  m.save();
}

namespace {

void move_to(monitor& m, const std::vector<device*>& list, std::int64_t position) {
  if (list.empty()) return;
  auto last = std::int64_t(list.size()) - 1;
  m.selected = list[size_t(std::clamp<std::int64_t>(position, 0, last))]->IP;
}

void on_character(monitor& m, session_state& st, jobs& j, device* d, char32_t c) {
  switch (c) {
    case U'*': m.stars = !m.stars; break;
    case U'?':
      m.help = !m.help;
      m.logs = false;
      break;
    case U'c':
      if (d) d->Link = next_link(d->Link);
      break;
    case U'e': m.export_log(); break;
    case U'f':
      if (d) d->Star = !d->Star;
      break;
    case U'l':
      m.logs = !m.logs;
      m.help = false;
      break;
    case U's': m.Order = next(m.Order); break;
    case U't': m.Filter = next(m.Filter); break;
    case U'u': install(m, st, j); break;
    case U'v':
      if (d) {
        d->VIP = !d->VIP;
        d->next.reset();
      }
      break;
    default: break;
  }
}

}  // namespace

verdict on_key(monitor& m, session_state& st, jobs& j, const key& k) {
  std::vector<device*> list = m.rows();
  auto p = std::int64_t(m.normalise(list));
  device* d = nullptr;
  if (auto it = m.Devices.find(m.selected); it != m.Devices.end()) d = &it->second;
  switch (k.what) {
    case key::kind::escape: m.help = m.logs = false; return verdict::stay;
    case key::kind::ctrl_c: return verdict::quit;
    case key::kind::up: move_to(m, list, p - 1); return verdict::stay;
    case key::kind::down: move_to(m, list, p + 1); return verdict::stay;
    case key::kind::page_up: move_to(m, list, p - 10); return verdict::stay;
    case key::kind::page_down: move_to(m, list, p + 10); return verdict::stay;
    case key::kind::character:
    case key::kind::other: break;
  }
  if (k.ch == U'q') return verdict::quit;
  on_character(m, st, j, d, k.ch);
  m.dirty = true;
  return verdict::stay;
}

void on_scan(monitor& m, session_state& st, const settings& s, const scan& sc, moment now) {
  st.scan_busy = false;
  if (sc.warning != m.warning) m.log("Adapter status " + sc.warning, now.wall);
  m.warning = sc.warning;
  m.offline = sc.offline;
  if (m.offline) {
    for (auto& [ip, d] : m.Devices) {
      d.since.reset();
      d.status = health::waiting;
    }
  }
  for (const auto& [ip, mac] : sc.peers)
    if (!s.device_list || m.Devices.contains(ip)) m.add(ip, mac, now);
}

void on_result(monitor& m, const result& r, launcher& work, moment now) {
  work.finished(r);
  if (!m.offline) {
    m.accept(r, now);
  } else if (!r.dns) {
    if (auto it = m.Devices.find(r.IP); it != m.Devices.end() && it->second.serial == r.serial)
      it->second.busy = false;
  }
  // The freed slot goes to the next due device now, not at the next tick: per-host intervals
  // then hold as long as the slots can carry them.
  m.start_due(work, now);
}

void on_release(monitor& m, session_state& st, const settings& s, jobs& j, const release& r) {
  st.pending = r;
  if (r.Version.empty()) return;
  m.update = "Update v" + r.Version + " available   u Install & restart";
  if (s.auto_update) install(m, st, j);
}

void on_update_failure(monitor& m, const error& e, wall_time now) {
  m.updating = false;
  m.update.clear();
  m.notice = "Update check or install failed: " + e.text;
  m.log(m.notice, now);
}

void install(monitor& m, session_state& st, jobs& j) {
  if (st.pending.Version.empty() || m.updating) return;
  m.updating = true;
  m.update = "Verifying download...";
  j.stage(st.pending);
}

}  // namespace quorvel
