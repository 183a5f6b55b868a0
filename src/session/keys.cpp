// The key commands. They run on the loop's thread.

#include <algorithm>
#include <vector>

#include "core/plan.hpp"
#include "session/rules.hpp"

namespace quorvel {

namespace {

void move_to(monitor& m, const std::vector<device*>& list, std::int64_t position) {
  if (list.empty()) return;
  auto last = std::int64_t(list.size()) - 1;
  m.selected = list[size_t(std::clamp<std::int64_t>(position, 0, last))]->IP;
}

void on_character(monitor& m, session_state& st, jobs& j, device* d, char32_t c, moment now) {
  switch (c) {
    case U'*': m.stars = !m.stars; break;
    case U'?':
      m.help = !m.help;
      m.logs = false;
      break;
    case U'c':
      if (d) d->Link = next_link(d->Link);
      break;
    case U'f':
      if (d) d->Star = !d->Star;
      break;
    case U'm': toggle_mute(m, now); break;
    case U'l':
      m.logs = !m.logs;
      m.help = false;
      break;
    case U'a':
      if (d) toggle_expected(*d);
      break;
    case U'g': m.View = next_view(m.Devices, m.View); break;
    case U's': m.Order = next(m.Order); break;
    case U't': m.Filter = next(m.Filter); break;
    case U'u': install(m, st, j); break;
    case U'v':
      if (d) m.set_vip(*d, !d->VIP);
      break;
    default: break;
  }
}

}  // namespace

void unmute(monitor& m, wall_time now) {
  m.alerts.muted.reset();
  m.log("Alerts on", now, {event_kind::unmute});
}

void toggle_mute(monitor& m, moment now) {
  if (is_muted(m.alerts, now.steady)) {
    unmute(m, now.wall);
  } else {
    m.alerts.muted = now.steady + k_mute_time;
    m.log("Alerts muted for 15 minutes", now.wall, {event_kind::mute});
  }
}

verdict on_key(monitor& m, session_state& st, jobs& j, const key& k, moment now) {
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
  on_character(m, st, j, d, k.ch, now);
  m.dirty = true;
  if (k.ch == U'x') return verdict::export_show;
  return k.ch == U'e' ? verdict::export_log : verdict::stay;
}

}  // namespace quorvel
