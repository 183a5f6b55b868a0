#include "ui/screen.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

namespace {

namespace p = palette;

constexpr int k_min_width = 64;
constexpr int k_min_height = 18;
constexpr int k_whole_credits = 115;

// How a text is drawn: its colours and weight.
struct style {
  colour fg;
  colour bg = p::background;
  bool bold = false;
};

// The styles of the frame's fixed parts.
constexpr style k_bar{.fg = p::bright, .bg = p::panel, .bold = true};   // title and keys
constexpr style k_mark{.fg = p::accent, .bg = p::panel, .bold = true};  // the name, the selection
constexpr style k_clock{.fg = p::bright, .bg = p::panel};
constexpr style k_alarm{.fg = p::background, .bg = p::bad, .bold = true};  // a warning, alerts
constexpr style k_all_good{.fg = p::good, .bg = p::panel, .bold = true};
constexpr style k_unconfirmed{.fg = p::warn, .bg = p::panel, .bold = true};
constexpr style k_heads{.fg = p::muted, .bg = p::panel, .bold = true};  // the table's headers
constexpr style k_device{.fg = p::info, .bg = p::panel, .bold = true};  // the detail's first row

// The rows of the layout: counted from the top, and (`up`) from the bottom of its height.
namespace row {
constexpr int title = 0, network = 1, summary = 2, view = 3, heads = 4, first = 5;
}
namespace up {
constexpr int device = 8, times = 7, quality_heads = 6, quality = 5, status = 3, keys = 2;
}

// Writes text into the grid one code point per character, in the cells a terminal gives it:
// two for a wide character, none for a zero-width one, which joins the cell of the character
// before it, one for any other. The layout height can shrink during a frame (the two-row
// credits take one row from the layout), and every later write obeys it.
class painter {
 public:
  explicit painter(grid& g) : g_(g), height_(g.height()) {}

  int width() const { return g_.width(); }
  int height() const { return height_; }
  void shrink() { --height_; }

  void put(int x, int y, style s, std::string_view text) {
    const auto [fg, bg, bold] = s;
    if (y < 0 || y >= height_ || y >= g_.height()) return;
    // Most texts are printable ASCII: one narrow cell per byte, nothing to clean or decode.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
      for (char c : text) {
        if (x >= width()) return;
        if (x >= 0) g_.place(x, y, cell{char32_t(c), fg, bg, bold});
        ++x;
      }
      return;
    }
    // The column of the character just placed, which takes the zero-width ones after it. One
    // that follows nothing on screen is left out: it would join a cell of other text.
    int base = -1;
    for (char32_t c : on_screen(text)) {
      const int cells = int(cell_width(c));
      if (cells == 0) {
        if (base >= 0) g_.attach(base, y, c);
        continue;
      }
      base = -1;
      if (x >= width()) return;
      const int end = x + cells;
      if (x >= 0 && end <= width()) {
        g_.place(x, y, cell{c, fg, bg, bold});
        base = x;
      } else if (cells == 2 && (x == -1 || x == width() - 1)) {
        // A wide character with one half on screen shows that half as a blank.
        g_.place(std::max(x, 0), y, cell{U' ', fg, bg, bold});
      }
      x = end;
    }
  }

  // A full-width line: one space, the text, then spaces to the right edge.
  void band(int y, style s, std::string_view text) {
    std::string line = " ";
    line += text;
    line.append(size_t(std::max(width(), 0)), ' ');
    put(0, y, s, line);
  }

  // A plain line at column 1 on the background.
  void line(int y, colour fg, std::string_view text) { put(1, y, {.fg = fg}, text); }

 private:
  grid& g_;
  int height_;
};

void title(painter& out, moment now) {
  out.band(row::title, k_bar,
           std::string("Quorvel  v") + config::version + " / " + config::revision);
  out.put(1, row::title, k_mark, "Quorvel");
  std::string clock = clock_text(now.wall);
  out.put(out.width() - int(cell_width(clock)) - 1, row::title, k_clock, clock);
}

void network_row(painter& out, const monitor& m) {
  std::string text = m.demo ? "DEMO  " : "";
  text += m.net.IP + "  " + m.net.Link + "  " + m.net.Name;
  out.line(row::network, p::info, text);
  int x = std::max(1, out.width() - int(cell_width(m.weather)) - 1);
  out.put(x, row::network, {.fg = p::muted}, m.weather);
}

// Credits at the bottom; at middle widths they take two rows, and the layout one row less.
void credits_rows(painter& out, int screen_rows) {
  int w = out.width();
  if (w >= k_whole_credits) {
    out.line(screen_rows - 1, p::muted, credits());
  } else if (w >= k_min_width) {
    out.line(screen_rows - 1, p::muted, credits_first());
    out.line(screen_rows - 2, p::muted, credits_second());
    out.shrink();
  } else {
    out.line(screen_rows - 1, p::muted, credits_first());
  }
}

struct counts {
  int alerts = 0;
  int ok = 0;
  int unconfirmed = 0;
  std::string alert;              // the alert shown: a VIP device's whenever one is in alert
  const device* shown = nullptr;  // the device of `alert`
};

counts count(const monitor& m) {
  counts c;
  for (const auto& [ip, d] : m.Devices) {
    if (d.issue()) {
      ++c.alerts;
      // The same choice as the band's text: the device whose alert it shows.
      if (c.alert.empty() || (d.VIP && !c.alert.starts_with("VIP "))) c.shown = &d;
      choose_alert(c.alert, d.IP, d.VIP, d.status, d.Label.str());
    } else if (d.status == health::ok) {
      ++c.ok;
    } else {
      ++c.unconfirmed;
    }
  }
  return c;
}

void summary(painter& out, const monitor& m) {
  counts c = count(m);
  if (!m.warning.empty()) {
    out.band(row::summary, k_alarm, m.warning);
    return;
  }
  if (c.alerts > 0) {
    out.band(row::summary, k_alarm,
             std::to_string(c.alerts) + (c.alerts == 1 ? " alert   " : " alerts   ") + c.alert +
                 "    |    " + std::to_string(c.ok) + " OK   " + std::to_string(c.unconfirmed) +
                 " unconfirmed");
    return;
  }
  std::string plain = std::to_string(m.Devices.size()) + " devices    " + std::to_string(c.ok) +
                      " OK    " + std::to_string(c.unconfirmed) + " unconfirmed    " +
                      std::to_string(c.alerts) + " alerts";
  if (c.unconfirmed == 0 && c.ok > 0)
    out.band(row::summary, k_all_good, plain + "   All good");
  else
    out.band(row::summary, k_unconfirmed, plain);
}

void view_line(painter& out, const monitor& m, size_t n) {
  std::string text = "View  ";
  text += name(m.Filter);
  if (m.stars) text += " + saved";
  if (!m.View.empty()) text += "   /   Group  " + std::string(view_name(m.View));
  text += "   /   Sort  ";
  text += name(m.Order);
  text += "   /   " + std::to_string(n) + " visible";
  out.line(row::view, p::bright, text);
}

void status_line(painter& out, const monitor& m, steady_time now) {
  const std::string* text = nullptr;
  if (!m.update.empty() && !m.logs)
    text = &m.update;
  else if (!m.storage.empty())
    text = &m.storage;
  else if (!m.refused.empty())
    text = &m.refused;
  else if (!m.notice.empty())
    text = &m.notice;
  out.line(out.height() - up::status, p::warn,
           text ? std::string_view(*text) : "Listening for local neighbours");
  // The mute's countdown at the right end, over whatever the text above left there.
  if (std::string muted = mute_text(m.alerts, now); !muted.empty())
    out.put(out.width() - int(muted.size()) - 2, out.height() - up::status, {.fg = p::warn},
            " " + muted);
}

enum class align { cut, right, pad };

struct column {
  std::string_view header;
  size_t width;
  align how;
  std::string_view separator;
  int from_width;  // the screen width from which the column is shown
};

constexpr std::array<column, 11> k_columns{{
    {"", 2, align::cut, "", 0},
    {"IP address", 15, align::cut, " ", 0},
    {"Host", 14, align::cut, " ", 0},
    {"Health", 7, align::cut, " ", 0},
    {"RTT", 6, align::right, " ", 0},
    {"Loss", 5, align::right, " ", 0},
    {"Link", 9, align::cut, "  ", 75},
    {"Manufacturer", 16, align::cut, "  ", 93},
    {"MAC", 17, align::pad, "  ", 112},
    {"Clean", 13, align::cut, "  ", 127},
    {"First seen", 16, align::pad, "  ", 146},
}};

using table_values = std::array<std::string, k_columns.size()>;

size_t present_columns(int width) {
  size_t n = 0;
  while (n < k_columns.size() && width >= k_columns[n].from_width)
    ++n;
  return n;
}

std::string table_line(const table_values& values, size_t present) {
  std::string out;
  for (size_t i = 0; i < present; ++i) {
    const column& c = k_columns[i];
    out += c.separator;
    if (c.how == align::right)
      out += right(values[i], c.width);
    else
      out += left(values[i], c.width, c.how == align::cut ? cut::yes : cut::no);
  }
  return out;
}

// Only the columns on screen are computed: the manufacturer lookup and local time cost more
// than the rest of the line.
table_values device_values(const device& d, size_t present, steady_time now) {
  table_values v;
  v[0] = std::string(d.Star ? "*" : "") + (d.VIP ? "!" : "");
  v[1] = d.IP;
  v[2] = host_name(d).empty() ? "-" : host_name(d);
  v[3] = std::string(d.state());
  std::tie(v[4], v[5]) = d.metrics();
  if (present > 6) v[6] = d.Link;
  if (present > 7) v[7] = vendor(d.MAC);
  if (present > 8) v[8] = d.MAC;
  if (present > 9) v[9] = d.uptime(now);
  if (present > 10) v[10] = first_seen_text(d.First);
  return v;
}

colour row_colour(const device& d) {
  if (d.issue()) return p::bad;
  if (d.status != health::ok) return p::muted;
  return d.Star || d.VIP ? p::warn : p::bright;
}

void table(painter& out, const std::vector<device*>& list, size_t selected, steady_time now) {
  size_t present = present_columns(out.width());
  table_values headers;
  for (size_t i = 0; i < present; ++i)
    headers[i] = k_columns[i].header;
  out.band(row::heads, k_heads, table_line(headers, present));

  long n = long(list.size());
  long s = long(selected);
  long shown = out.height() - 13;
  long first = std::max(0L, std::min(n - shown, s - shown / 2));
  for (long i = first; i < std::min(n, first + shown); ++i) {
    const device& d = *list[size_t(i)];
    int y = int(row::first + i - first);
    bool chosen = i == s;
    std::string line = table_line(device_values(d, present, now), present);
    out.band(y, {.fg = row_colour(d), .bg = chosen ? p::panel : p::background, .bold = chosen},
             line);
    if (chosen) out.put(0, y, k_mark, "▌");
  }
}

struct bar {
  std::string_view glyph;
  colour fg;
};

bar quality_bar(std::int64_t ms) {
  static constexpr std::array<std::string_view, 8> k_blocks{"█", "▇", "▆", "▅", "▄", "▃", "▂", "▁"};
  if (ms < 0) return {"×", p::bad};
  colour fg = ms >= 100 ? p::bad : ms >= 45 ? p::warn : p::good;
  return {k_blocks[size_t(std::min<std::int64_t>(ms / 15, 7))], fg};
}

void detail(painter& out, const device& d, steady_time now) {
  int h = out.height();
  out.band(h - up::device, k_device,
           d.IP + "   " + d.Link + "   " + d.MAC + "   " + std::string(vendor(d.MAC)));
  out.line(h - up::times, p::bright,
           "First " + detail_time_text(d.First) + "   Clean " + d.uptime(now) + "   " + d.Name);
  out.line(h - up::quality_heads, p::muted,
           "Quality   /   last 60 checks   /   faster ↑   missed ×");
  size_t k = d.samples.size();
  size_t shown = std::min(k, size_t(std::max(out.width() - 3, 0)));
  for (size_t j = 0; j < shown; ++j) {
    bar b = quality_bar(d.samples[k - shown + j]);
    out.put(int(j) + 1, h - up::quality, {.fg = b.fg, .bold = true}, b.glyph);
  }
}

void events_pane(painter& out, const monitor& m) {
  out.line(row::heads, p::info, "Recent events   /   e export   l close");
  size_t lines = std::min(m.events.size(), size_t(std::max(out.height() - 8, 0)));
  for (size_t i = 0; i < lines; ++i)
    out.line(row::first + int(i), p::bright, m.events[m.events.size() - 1 - i]);
}

void help_pane(painter& out) {
  const std::array<std::string, 12> lines{
      "Keyboard   /   ? or Esc to close",
      "↑ ↓  Move    PgUp PgDn  Jump    s  Cycle sort",
      "t  All / Ethernet / Wi-Fi / Unknown    m  Mute alerts 15 min",
      "c  Set selected link manually    *  Saved only",
      "f  Favourite    v  VIP (1s checks)    l  Events",
      "e  Export log here    u  Apply signed update and restart",
      "OK <100ms   Slow ≥100ms   Loss 1–2 misses   Down 3+",
      "Silent = never replied    Error = probe unavailable",
      "Clean time resets on a slow reply or missed ping.",
      std::string("Weather by Open-Meteo    ") + config::web,
      "Logs in OS config / quorvel   |   e saves to current folder",
      "a  Expected (Missing if never seen)    g  Group view    x  Export show here",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    int y = row::heads + int(i);
    if (y < out.height() - up::status) out.line(y, p::info, lines[i]);
  }
}

void body(painter& out, monitor& m, moment now) {
  std::vector<device*> list = m.rows();
  size_t s = m.normalise(list);
  summary(out, m);
  view_line(out, m, list.size());
  status_line(out, m, now.steady);
  out.band(out.height() - up::keys, k_bar,
           "↑↓ Move  s Sort  t Filter  c Link  f Fav  v VIP  ? Help  q Quit");
  if (m.help) {
    help_pane(out);
  } else if (m.logs) {
    events_pane(out, m);
  } else {
    table(out, list, s, now.steady);
    if (list.empty())
      out.line(row::first + 1, p::muted, "No matching devices yet. Check t and * filters.");
    else
      detail(out, *list[s], now.steady);
  }
}

}  // namespace

std::string credits_first() {
  return std::string(config::credits_name) + "   " + config::credits_handles[0] + "   " +
         config::credits_handles[1];
}

std::string credits_second() {
  return std::string(config::credits_handles[2]) + "   " + config::credits_handles[3];
}

std::string credits() {
  return credits_first() + "   " + credits_second();
}

std::string title_text(const monitor& m) {
  if (!m.warning.empty()) return "Quorvel: " + m.warning;
  counts c = count(m);
  if (c.alerts > 0) {
    const device& d = *c.shown;
    std::string name = host_name(d).empty() ? std::string() : host_name(d) + " ";
    return "Quorvel: " + std::to_string(c.alerts) + (c.alerts == 1 ? " alert: " : " alerts: ") +
           (d.VIP ? "VIP " : "") + d.IP + " " + name + std::string(word(d.status));
  }
  if (c.unconfirmed == 0 && c.ok > 0) return "Quorvel: all good";
  return "Quorvel: " + std::to_string(m.Devices.size()) + " devices, " + std::to_string(c.ok) +
         " OK, " + std::to_string(c.unconfirmed) + " unconfirmed";
}

void draw(monitor& m, grid& g, moment now) {
  g.fill(cell{U' ', p::bright, p::background, false});
  painter out(g);
  title(out, now);
  network_row(out, m);
  credits_rows(out, g.height());
  if (out.width() < k_min_width || out.height() < k_min_height) {
    out.line(3, p::warn, "Resize to 64 x 19 or larger  /  q quit");
    return;
  }
  body(out, m, now);
}

}  // namespace quorvel
