#include "session/loop.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "ui/grid.hpp"
#include "ui/screen.hpp"

namespace quorvel {

namespace {

/// What handling one message asks of the loop afterwards.
struct after {
  bool frame = false;
  std::optional<std::string> end;  ///< set: the session ends with this staged path
};

/// The first tick's work asks for what a tick does.
const after k_first_tick{.frame = true, .end = {}};

after on_event(loop_parts& p, const terminal_event& e) {
  auto* k = std::get_if<key>(&e);
  if (!k) {
    p.term.resync();
    // After a stop the terminal had its own title back meanwhile.
    p.st.title.clear();
    return {true, {}};
  }
  switch (on_key(p.m, p.st, p.j, *k, p.now())) {
    case verdict::quit: return {false, std::string()};
    case verdict::export_log: export_log(p.m, p.out); break;
    case verdict::export_show: export_show(p.m, p.out); break;
    case verdict::stay: break;
  }
  return {true, {}};
}

// One handler per message kind, each a line or two; `dispatch` does what follows every kind.
after handle(loop_parts& p, box::message& msg, moment now) {
  return std::visit(
      [&](auto& v) -> after {
        using kind = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<kind, terminal_event>) {
          return on_event(p, v);
        } else if constexpr (std::is_same_v<kind, closed_msg>) {
          return {false, std::string()};
        } else if constexpr (std::is_same_v<kind, tick_msg>) {
          tick_work(p.m, p.st, p.s, p.j, p.work, now);
          return {true, {}};
        } else if constexpr (std::is_same_v<kind, result>) {
          on_result(p.m, v, p.work, now);
          on_probe_permission(p.m, p.s, v, now.wall);
        } else if constexpr (std::is_same_v<kind, scan>) {
          on_scan(p.m, p.st, p.s, v, now);
        } else if constexpr (std::is_same_v<kind, weather_msg>) {
          p.m.weather = std::move(v.text);
        } else if constexpr (std::is_same_v<kind, release>) {
          on_release(p.m, p.st, p.s, p.j, v);
        } else if constexpr (std::is_same_v<kind, staged_msg>) {
          return {false, std::move(v.path)};
        } else if constexpr (std::is_same_v<kind, error>) {
          on_update_failure(p.m, v, now.wall);
        } else if constexpr (std::is_same_v<kind, saved_msg>) {
          saved(p.m, v.done);
        } else if constexpr (std::is_same_v<kind, unstarted_msg>) {
          on_unstarted(p.m, p.st, v, now.wall);
        } else {
          static_assert(!sizeof(kind), "every message kind has a handler");
        }
        return {};
      },
      msg);
}

}  // namespace

void take_alerts(loop_parts& p, moment now) {
  monitor& m = p.m;
  if (m.alerts.muted && !is_muted(m.alerts, now.steady)) unmute(m, now.wall);
  bool ring = false;
  for (happening& h : m.happened) {
    bool change = h.kind == event_kind::health;
    if (change) {
      alert_step step = decide(m.alerts, h.before, h.after, h.VIP, p.s.bell, now.steady);
      m.alerts = step.next;
      ring = ring || step.ring;
    } else if (h.kind == event_kind::unknown) {
      alert_step step = decide_unknown(m.alerts, p.s.bell, now.steady);
      m.alerts = step.next;
      ring = ring || step.ring;
    }
    if (p.hook && !(change && is_muted(m.alerts, now.steady))) p.hook->push(std::move(h));
  }
  // Emptied without keeping its buffer: the events of a first scan of a large network would
  // otherwise hold their size for the whole session.
  std::vector<happening>().swap(m.happened);
  if (ring) p.term.bell();
  if (p.hook)
    for (const std::string& line : p.hook->lines())
      m.log(line, now.wall);
}

void show_frame(terminal& t, monitor& m, moment now) {
  auto [w, h] = t.size();
  // A run without a terminal has no cells to draw into.
  if (w <= 0 || h <= 0) return;
  grid g(w, h);
  draw(m, g, now);
  t.show(g);
}

namespace {

// The title follows the summary band, and is set only when it changes.
void follow_title(loop_parts& p) {
  std::string text = title_text(p.m);
  if (text == p.st.title) return;
  p.st.title = text;
  p.term.title(text);
}

// Every event line goes out as soon as the message that made it has been handled; the
// inventory, when changed, once per tick. The frame reads the clock again: drawing comes last.
void hand_out(loop_parts& p, moment now, bool tick, const after& a) {
  write_events(p.m, p.out);
  if (tick) save(p.m, p.out);
  if (a.end) return;
  if (p.watch) p.watch(p.m, now, tick);
  if (a.frame) {
    show_frame(p.term, p.m, p.now());
    follow_title(p);
  }
}

}  // namespace

std::optional<std::string> dispatch(loop_parts& p, box::message msg) {
  bool tick = std::holds_alternative<tick_msg>(msg);
  moment now = p.now();
  after a = handle(p, msg, now);
  take_alerts(p, now);
  hand_out(p, now, tick, a);
  return a.end;
}

void pass_due(loop_parts& p) {
  moment now = p.now();
  p.m.start_due(p.work, now);
  take_alerts(p, now);
  hand_out(p, now, false, {});
}

namespace {

// The next message, or none when the monitor's next pass comes first. The pass's time is on
// the loop's clock, which the wait turns into one of the mailbox's.
std::optional<box::message> next_message(loop_parts& p, box& b, steady_time passed) {
  std::optional<steady_time> wake = p.m.next_pass();
  if (!wake) return b.receive();
  steady_time at = std::max(*wake, passed + k_pass_gap);
  return b.receive_until(std::chrono::steady_clock::now() + (at - p.now().steady));
}

}  // namespace

std::string run_loop(loop_parts& p, box& b) {
  moment now = p.now();
  tick_work(p.m, p.st, p.s, p.j, p.work, now);
  take_alerts(p, now);
  hand_out(p, now, true, k_first_tick);
  steady_time passed = now.steady;
  for (;;) {
    std::optional<box::message> msg = next_message(p, b, passed);
    if (!msg) {
      pass_due(p);
      passed = p.now().steady;
    } else if (auto end = dispatch(p, std::move(*msg))) {
      return std::move(*end);
    }
  }
}

}  // namespace quorvel
