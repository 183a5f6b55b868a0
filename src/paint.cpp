#include "paint.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace quorvel {

namespace {

constexpr std::array<int, 6> k_cube = {0, 95, 135, 175, 215, 255};

int red(colour c) {
  return int((c >> 16) & 0xFF);
}
int green(colour c) {
  return int((c >> 8) & 0xFF);
}
int blue(colour c) {
  return int(c & 0xFF);
}

int square(int v) {
  return v * v;
}

// The cube distance is a sum over channels, so the nearest cube colour takes the nearest level
// of each channel on its own.
int cube_level(int v) {
  int best = 0;
  for (int i = 1; i < int(k_cube.size()); ++i) {
    if (std::abs(v - k_cube[i]) < std::abs(v - k_cube[best])) {
      best = i;
    }
  }
  return best;
}

// The text of a cell: what it holds, unless that could be taken as a control, or is a
// zero-width character, which would join the cell before it and leave its own unpainted.
char32_t shown(char32_t c) {
  bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  return control || surrogate || c > 0x10FFFF || (c >= 0x80 && zero_width(c)) ? U' ' : c;
}

// The marks of a cell that are written after its character: the zero-width characters that
// are shown in a cell. A format character (a direction override, say) is never one of them.
bool shown_mark(char32_t m) {
  return zero_width(m) && printable(m);
}

bool has_marks(const cell& c) {
  return c.marks[0] != 0;
}

// The cells a terminal that does not know the marks of `c` gives them: as it gives characters
// of their widths.
int cells_of_marks(const cell& c) {
  int n = 0;
  for (char32_t m : c.marks) {
    if (shown_mark(m)) n += wide(m) ? 2 : 1;
  }
  return n;
}

void append_number(std::string& out, int n) {
  std::array<char, 12> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), end);
}

// The graphic rendition as the terminal gets it: colours already in the mode's encoding, so
// two colours that map to one xterm index need no change between them.
struct pen {
  std::uint32_t fg;
  std::uint32_t bg;
  bool bold;
  bool operator==(const pen&) const = default;
};

// A wide character with its continuation beside it: the two cells are written as one.
bool wide_pair(const grid& g, int x, int y) {
  // The continuation first: it is the cheaper test, and every cell of a frame is asked.
  return x + 1 < g.width() && g.at(x + 1, y).ch == cell::continuation && wide(g.at(x, y).ch);
}

// The right half of a wide pair, which is written with its left half.
bool covered(const grid& g, int x, int y) {
  return x > 0 && g.at(x, y).ch == cell::continuation && wide_pair(g, x - 1, y);
}

// Writes one frame, keeping track of where the cursor is and which pen is set.
class frame_writer {
 public:
  frame_writer(const grid& g, colour_mode mode) : grid_(g), mode_(mode) {}

  void clear() {
    out_ += "\x1b[0m\x1b[2J";
    pen_.reset();
    x_ = -1;
  }

  void write(int x, int y) {
    const cell& c = grid_.at(x, y);
    const bool pair = wide_pair(grid_, x, y);
    if (pair) {
      // A terminal whose tables call the character narrow leaves the right half alone: a space
      // there first keeps it from showing what was there before.
      move(x + 1, y);
      set_pen(pen_of(c));
      out_ += ' ';
      advance(cell{});
    }
    move(x, y);
    set_pen(pen_of(c));
    // A wide character without room for its right half would cover a cell it does not own.
    const char32_t ch = wide(c.ch) && !pair ? U' ' : shown(c.ch);
    append_utf8(out_, ch);
    if (ch == c.ch && has_marks(c)) {
      for (char32_t m : c.marks) {
        if (shown_mark(m)) append_utf8(out_, m);
      }
    }
    advance(c);
  }

  std::string finish() {
    if (out_.empty()) {
      return {};
    }
    return "\x1b[?2026h" + out_ + "\x1b[?2026l";
  }

 private:
  pen pen_of(const cell& c) {
    if (mode_ == colour_mode::xterm_256) {
      return {index_of(c.fg, fg_memo_), index_of(c.bg, bg_memo_), c.bold};
    }
    return {c.fg, c.bg, c.bold};
  }

  // Neighbouring cells mostly share their colours, so remembering the last answer for each
  // side saves nearly every search on a full repaint.
  struct memo {
    colour in = 0;
    std::uint32_t out = 16;
  };
  static std::uint32_t index_of(colour c, memo& m) {
    if (c != m.in) {
      m = {c, std::uint32_t(fallback_256(c))};
    }
    return m.out;
  }

  void move(int x, int y) {
    if (y == y_ && x == x_) {
      return;
    }
    if (y == y_ && x_ >= 0 && x > x_) {
      return skip_to(x);
    }
    out_ += "\x1b[";
    append_number(out_, y + 1);
    if (x > 0) {
      out_ += ';';
      append_number(out_, x + 1);
    }
    out_ += 'H';
    x_ = x;
    y_ = y;
  }

  // Forward on the same row. A short run of unchanged ASCII cells in the current pen is cheaper
  // to write again than to jump over.
  void skip_to(int x) {
    int gap = x - x_;
    bool rewrite = gap <= 3;
    for (int i = x_; rewrite && i < x; ++i) {
      const cell& c = grid_.at(i, y_);
      rewrite =
          c.ch != cell::continuation && shown(c.ch) < 0x80 && !has_marks(c) && pen_ == pen_of(c);
    }
    if (rewrite) {
      for (int i = x_; i < x; ++i) {
        out_ += char(shown(grid_.at(i, y_).ch));
      }
    } else {
      out_ += "\x1b[";
      if (gap > 1) {
        append_number(out_, gap);
      }
      out_ += 'C';
    }
    x_ = x;
  }

  void set_pen(const pen& p) {
    if (pen_ == p) {
      return;
    }
    out_ += "\x1b[";
    bool first = true;
    auto part = [&](std::string_view piece) {
      if (!first) {
        out_ += ';';
      }
      first = false;
      out_ += piece;
    };
    if (!pen_) {
      part("0");
    }
    if (!pen_ ? p.bold : pen_->bold != p.bold) {
      part(p.bold ? "1" : "22");
    }
    if (!pen_ || pen_->fg != p.fg) {
      part(colour_code(true, p.fg));
    }
    if (!pen_ || pen_->bg != p.bg) {
      part(colour_code(false, p.bg));
    }
    out_ += 'm';
    pen_ = p;
  }

  std::string colour_code(bool fg, std::uint32_t code) const {
    std::string s = fg ? "38;" : "48;";
    if (mode_ == colour_mode::xterm_256) {
      s += "5;";
      append_number(s, int(code));
      return s;
    }
    s += "2;";
    append_number(s, red(code));
    s += ';';
    append_number(s, green(code));
    s += ';';
    append_number(s, blue(code));
    return s;
  }

  // After the last column the cursor may sit there or wait to wrap, depending on the terminal;
  // past U+02FF a character may be wide, and a terminal may not know a mark. Either way the
  // next cell is placed anew.
  void advance(const cell& c) {
    ++x_;
    if (x_ >= grid_.width() || shown(c.ch) >= 0x300 || has_marks(c)) {
      x_ = -1;
    }
  }

  const grid& grid_;
  colour_mode mode_;
  std::string out_;
  std::optional<pen> pen_;
  memo fg_memo_;
  memo bg_memo_;
  int x_ = -1;  ///< cursor column, -1 when not known
  int y_ = -1;
};

}  // namespace

int nearest_256(colour c) {
  int r = red(c), g = green(c), b = blue(c);
  int cr = cube_level(r), cg = cube_level(g), cb = cube_level(b);
  int cube_distance = square(r - k_cube[cr]) + square(g - k_cube[cg]) + square(b - k_cube[cb]);
  // The grey distance is smallest for the ramp step nearest the mean of the three channels.
  double mean = (r + g + b) / 3.0;
  int step = std::clamp(int(std::lround((mean - 8) / 10)), 0, 23);
  int level = 8 + 10 * step;
  int grey_distance = square(r - level) + square(g - level) + square(b - level);
  if (grey_distance < cube_distance) {
    return 232 + step;
  }
  return 16 + 36 * cr + 6 * cg + cb;
}

namespace {

constexpr std::array<colour, 9> k_palette = {palette::background, palette::panel,  palette::bright,
                                             palette::muted,      palette::accent, palette::good,
                                             palette::bad,        palette::warn,   palette::info};

colour colour_of_index(int index) {
  if (index >= 232) {
    auto level = colour(8 + 10 * (index - 232));
    return level << 16 | level << 8 | level;
  }
  int i = index - 16;
  return colour(k_cube[size_t(i / 36)]) << 16 | colour(k_cube[size_t(i / 6 % 6)]) << 8 |
         colour(k_cube[size_t(i % 6)]);
}

int distance(colour a, colour b) {
  return square(red(a) - red(b)) + square(green(a) - green(b)) + square(blue(a) - blue(b));
}

// Every (palette colour, index) pair, nearest first; a pair is taken when neither its colour
// nor its index has been.
std::array<int, k_palette.size()> palette_indexes() {
  struct pair {
    int distance;
    size_t colour;
    int index;
  };
  std::vector<pair> pairs;
  for (size_t c = 0; c < k_palette.size(); ++c) {
    for (int index = 16; index < 256; ++index) {
      pairs.push_back({distance(k_palette[c], colour_of_index(index)), c, index});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair& a, const pair& b) { return a.distance < b.distance; });
  std::array<int, k_palette.size()> chosen{};
  std::array<bool, 256> taken{};
  for (const pair& p : pairs) {
    if (chosen[p.colour] == 0 && !taken[size_t(p.index)]) {
      chosen[p.colour] = p.index;
      taken[size_t(p.index)] = true;
    }
  }
  return chosen;
}

bool any_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

int fallback_256(colour c) {
  static const std::array<int, k_palette.size()> indexes = palette_indexes();
  for (size_t i = 0; i < k_palette.size(); ++i) {
    if (k_palette[i] == c) {
      return indexes[i];
    }
  }
  return nearest_256(c);
}

colour_mode colour_mode_for(const std::function<std::string(const char*)>& get) {
  if (any_of(get("COLORTERM"), {"truecolor", "24bit"})) {
    return colour_mode::true_colour;
  }
  // TERM is the one description that reaches us over ssh.
  std::string term = get("TERM");
  if (term.ends_with("-direct") || term.find("truecolor") != std::string::npos ||
      term.find("24bit") != std::string::npos ||
      any_of(term, {"xterm-kitty", "alacritty", "foot", "wezterm", "contour", "xterm-ghostty"})) {
    return colour_mode::true_colour;
  }
  // A multiplexer shows 24-bit colours only when set up to, whatever the terminal around it.
  if (term.starts_with("screen") || term.starts_with("tmux") || !get("TMUX").empty()) {
    return colour_mode::xterm_256;
  }
  // VTE shows 24-bit colours from 0.36, which sets VTE_VERSION to 3600.
  std::string vte = get("VTE_VERSION");
  int vte_version = 0;
  std::from_chars(vte.data(), vte.data() + vte.size(), vte_version);
  if (vte_version >= 3600 || !get("KONSOLE_VERSION").empty() || !get("WT_SESSION").empty() ||
      any_of(get("TERM_PROGRAM"), {"iTerm.app", "WezTerm", "vscode", "ghostty"})) {
    return colour_mode::true_colour;
  }
  return colour_mode::xterm_256;
}

std::string paint(const grid* before, const grid& after, colour_mode mode) {
  bool full =
      before == nullptr || before->width() != after.width() || before->height() != after.height();
  frame_writer w(after, mode);
  if (full) {
    w.clear();
  }
  for (int y = 0; y < after.height(); ++y) {
    // A terminal whose tables do not know a mark gives it a cell of its own, the next one:
    // the cells after a character with marks, as many as the marks would take, are written
    // again after it.
    int rewrite_until = 0;
    for (int x = 0; x < after.width(); ++x) {
      if (covered(after, x, y)) {
        continue;
      }
      bool changed = full || x < rewrite_until || before->at(x, y) != after.at(x, y) ||
                     (wide_pair(after, x, y) && before->at(x + 1, y) != after.at(x + 1, y));
      if (changed) {
        w.write(x, y);
        const cell& c = after.at(x, y);
        if (has_marks(c)) {
          rewrite_until = x + (wide_pair(after, x, y) ? 2 : 1) + cells_of_marks(c);
        }
      }
    }
  }
  return w.finish();
}

}  // namespace quorvel
