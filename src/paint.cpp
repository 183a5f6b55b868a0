#include "paint.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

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

// The text of a cell: what it holds, unless that could be taken as a control.
char32_t shown(char32_t c) {
  bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  return control || surrogate || c > 0x10FFFF ? U' ' : c;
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
  return wide(g.at(x, y).ch) && x + 1 < g.width() && g.at(x + 1, y).ch == cell::continuation;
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
      advance(U' ');
    }
    move(x, y);
    set_pen(pen_of(c));
    // A wide character without room for its right half would cover a cell it does not own.
    append_utf8(out_, wide(c.ch) && !pair ? U' ' : shown(c.ch));
    advance(c.ch);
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
      m = {c, std::uint32_t(nearest_256(c))};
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
      rewrite = c.ch != cell::continuation && shown(c.ch) < 0x80 && pen_ == pen_of(c);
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
  // past U+02FF a character may be wide or combining. Either way the next cell is placed anew.
  void advance(char32_t ch) {
    ++x_;
    if (x_ >= grid_.width() || shown(ch) >= 0x300) {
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

std::string paint(const grid* before, const grid& after, colour_mode mode) {
  bool full =
      before == nullptr || before->width() != after.width() || before->height() != after.height();
  frame_writer w(after, mode);
  if (full) {
    w.clear();
  }
  for (int y = 0; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      if (covered(after, x, y)) {
        continue;
      }
      bool changed = full || before->at(x, y) != after.at(x, y) ||
                     (wide_pair(after, x, y) && before->at(x + 1, y) != after.at(x + 1, y));
      if (changed) {
        w.write(x, y);
      }
    }
  }
  return w.finish();
}

}  // namespace quorvel
