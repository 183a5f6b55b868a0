#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/terminal.hpp"
#include "session/headless.hpp"
#include "ui/input.hpp"
#include "ui/paint.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

key ch(char32_t c) {
  return {key::kind::character, c};
}
key k(key::kind what) {
  return {what, 0};
}
const key k_up = k(key::kind::up);
const key k_down = k(key::kind::down);
const key k_other = k(key::kind::other);
const key k_esc = k(key::kind::escape);
const key k_bad = ch(0xFFFD);

struct chunk {
  std::string bytes;
  int at_ms;
};

struct decoder_case {
  const char* name;
  std::vector<chunk> chunks;
  std::optional<int> expire_at_ms;
  std::vector<key> want;
};

TEST(input_decoder, decodes_byte_streams) {
  const decoder_case cases[] = {
      {"letters", {{"qs", 0}}, {}, {ch('q'), ch('s')}},
      {"several keys in one read",
       {{"\x1b[Aa\x1b[B\x1b[5~\x1b[6~", 0}},
       {},
       {k_up, ch('a'), k_down, k(key::kind::page_up), k(key::kind::page_down)}},
      {"arrow split over three reads", {{"\x1b", 0}, {"[", 10}, {"A", 20}}, {}, {k_up}},
      {"SS3 arrows", {{"\x1bOA\x1bO", 0}, {"B", 5}}, {}, {k_up, k_down}},
      {"arrow and page keys with a modifier",
       {{"\x1b[1;5A\x1b[5;2~", 0}},
       {},
       {k_up, k(key::kind::page_up)}},
      {"lone escape after the timeout", {{"\x1b", 0}}, 50, {k_esc}},
      {"escape still waiting before the timeout", {{"\x1b", 0}}, 49, {}},
      // Bytes that come this long after the ESC were typed, not sent as one sequence.
      {"escape, then a late bracket", {{"\x1b", 0}, {"[A", 60}}, {}, {k_esc, ch('['), ch('A')}},
      {"escape followed by a letter", {{"\x1bq", 0}}, {}, {k_esc, ch('q')}},
      {"two escapes", {{"\x1b\x1b", 0}}, 50, {k_esc, k_esc}},
      {"unknown CSI sequences never leak characters",
       {{"\x1b[2J\x1b[C\x1b[15~\x1b[?1;2c\x1b[200u", 0}},
       {},
       {k_other, k_other, k_other, k_other, k_other}},
      {"unknown SS3 sequences", {{"\x1bOP\x1bO2Q", 0}}, {}, {k_other, k_other}},
      {"CSI cut short by the timeout", {{"\x1b[1;", 0}}, 50, {k_other}},
      {"CSI cut short by a new sequence", {{"\x1b[1\x1b[A", 0}}, {}, {k_other, k_up}},
      {"overlong CSI", {{"\x1b[" + std::string(40, '5') + "~q", 0}}, {}, {k_other, ch('q')}},
      {"Ctrl+C", {{"\x03", 0}}, {}, {k(key::kind::ctrl_c)}},
      {"Enter, Tab, Backspace, Ctrl+letter",
       {{"\r\t\x7f\x08\x01", 0}},
       {},
       {k_other, k_other, k_other, k_other, k_other}},
      {"two-byte character", {{"\xC3\xA9", 0}}, {}, {ch(0xE9)}},
      {"three-byte character split", {{"\xE2\x82", 0}, {"\xAC", 5}}, {}, {ch(0x20AC)}},
      {"four-byte character split",
       {{"\xF0", 0}, {"\x9F\x98", 1}, {"\x80!", 2}},
       {},
       {ch(0x1F600), ch('!')}},
      {"invalid bytes",
       {{"\xFF\x80"
         "a",
         0}},
       {},
       {k_bad, k_bad, ch('a')}},
      {"truncated character followed by a letter",
       {{"\xE2\x82"
         "a",
         0}},
       {},
       {k_bad, k_bad, ch('a')}},
      {"overlong form", {{"\xC0\xAF\xE0\x80\xAF", 0}}, {}, {k_bad, k_bad, k_bad, k_bad, k_bad}},
      {"surrogate", {{"\xED\xA0\x80", 0}}, {}, {k_bad, k_bad, k_bad}},
      {"beyond U+10FFFF", {{"\xF4\x90\x80\x80", 0}}, {}, {k_bad, k_bad, k_bad, k_bad}},
      {"truncated character given up at the timeout", {{"\xE2\x82", 0}}, 50, {k_bad, k_bad}},
  };
  const steady_time t0{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_decoder d;
    std::vector<key> got;
    for (const auto& [bytes, at] : c.chunks) {
      auto keys = d.feed(bytes, t0 + std::chrono::milliseconds(at));
      got.insert(got.end(), keys.begin(), keys.end());
    }
    if (c.expire_at_ms) {
      auto keys = d.expire(t0 + std::chrono::milliseconds(*c.expire_at_ms));
      got.insert(got.end(), keys.begin(), keys.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(input_decoder, deadline_follows_the_last_byte) {
  const steady_time t0{};
  input_decoder d;
  EXPECT_EQ(d.deadline(), std::nullopt);
  EXPECT_TRUE(d.feed("\x1b", t0).empty());
  EXPECT_EQ(d.deadline(), t0 + input_decoder::k_escape_timeout);
  EXPECT_TRUE(d.feed("[1", t0 + 30ms).empty());
  EXPECT_EQ(d.deadline(), t0 + 30ms + input_decoder::k_escape_timeout);
  EXPECT_EQ(d.feed(";2B", t0 + 60ms), std::vector<key>{k_down});
  EXPECT_EQ(d.deadline(), std::nullopt);
}

// Marks the colours a terminal holds after SGR 0 or 38;5;N, so they never equal a 24-bit one.
constexpr colour k_default = 0xFF000000;
constexpr colour k_indexed = 0x01000000;

// How a terminal sizes characters: by the same Unicode tables as ours, by older ones that
// give every wide character one cell, or by ones that know wide characters but no marks, so
// that a mark takes a cell of its own.
enum class widths { unicode, all_narrow, marks_apart };

// A terminal that understands exactly what the painter may send (cursor position, cursor
// forward, rendition, clear, synchronized output, UTF-8 text) with line wrapping off, and
// fails the test on anything else. A wide character takes its cell and the next, which holds
// `cell::continuation`; writing over one half of a wide character blanks the other half. A
// zero-width character joins the cell of the character written just before it; one that
// follows no character (after a sequence) fails the test.
class vt_screen {
 public:
  vt_screen(int w, int h, widths sizes = widths::unicode) : cells(w, h), sizes_(sizes) {
    cells.fill(blank());
  }

  void apply(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (bytes[i] == '\x1b') {
        i = sequence(bytes, i);
      } else {
        i = text(bytes, i);
      }
    }
    EXPECT_FALSE(sync_) << "synchronized output left open";
  }

  grid cells;

 private:
  cell blank() const { return {U' ', k_default, k_default, false}; }

  size_t sequence(std::string_view b, size_t i) {
    printed_.reset();
    EXPECT_EQ(b.substr(i, 2), "\x1b[");
    size_t end = b.find_first_of("HCmJhl", i + 2);
    std::string params(b.substr(i + 2, end - i - 2));
    char final_byte = b[end];
    std::vector<int> n;
    for (size_t p = 0; p <= params.size() && params[0] != '?';) {
      size_t q = params.find(';', p);
      q = q == std::string::npos ? params.size() : q;
      n.push_back(q == p ? 0 : std::stoi(params.substr(p, q - p)));
      p = q + 1;
    }
    if (final_byte == 'H') {
      y_ = n.size() > 0 && n[0] > 0 ? n[0] - 1 : 0;
      x_ = n.size() > 1 && n[1] > 0 ? n[1] - 1 : 0;
    } else if (final_byte == 'C') {
      x_ = std::min(x_ + std::max(n[0], 1), cells.width() - 1);
    } else if (final_byte == 'm') {
      rendition(n);
    } else if (final_byte == 'J' && n == std::vector{2}) {
      cell c = blank();
      c.fg = pen_.fg;
      c.bg = pen_.bg;
      cells.fill(c);
    } else if (params == "?2026" && (final_byte == 'h') != sync_) {
      sync_ = final_byte == 'h';
    } else {
      ADD_FAILURE() << "unexpected sequence ESC [" << params << final_byte;
    }
    return end + 1;
  }

  void rendition(const std::vector<int>& n) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i] == 0) {
        pen_ = blank();
      } else if (n[i] == 1 || n[i] == 22) {
        pen_.bold = n[i] == 1;
      } else if ((n[i] == 38 || n[i] == 48) && n.at(i + 1) == 2) {
        (n[i] == 38 ? pen_.fg : pen_.bg) =
            colour(n.at(i + 2) << 16 | n.at(i + 3) << 8 | n.at(i + 4));
        i += 4;
      } else if ((n[i] == 38 || n[i] == 48) && n.at(i + 1) == 5) {
        (n[i] == 38 ? pen_.fg : pen_.bg) = k_indexed | colour(n.at(i + 2));
        i += 2;
      } else {
        ADD_FAILURE() << "unexpected rendition " << n[i];
      }
    }
  }

  size_t text(std::string_view b, size_t i) {
    auto u = static_cast<unsigned char>(b[i]);
    EXPECT_GE(u, 0x20) << "control byte in the output";
    int len = u < 0x80 ? 1 : u < 0xE0 ? 2 : u < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? u : u & (0x7F >> len);
    for (int j = 1; j < len; ++j) {
      c = (c << 6) | (static_cast<unsigned char>(b[i + size_t(j)]) & 0x3F);
    }
    EXPECT_TRUE(cells.contains(x_, y_));
    if (zero_width(c) && sizes_ != widths::marks_apart) {
      EXPECT_TRUE(printed_.has_value()) << "a zero-width character after no character";
      if (printed_) cells.attach(*printed_, y_, c);
      return i + size_t(len);
    }
    int cells_taken = sizes_ != widths::all_narrow && wide(c) ? 2 : 1;
    if (x_ + cells_taken > cells.width()) {
      ADD_FAILURE() << "wide character in the last column";
      cells_taken = 1;
    }
    for (int x = x_; x < x_ + cells_taken; ++x) {
      split(x);
      cells.at(x, y_) = pen_;
      cells.at(x, y_).ch = x == x_ ? c : cell::continuation;
    }
    printed_ = x_;
    x_ = std::min(x_ + cells_taken, cells.width() - 1);
    return i + size_t(len);
  }

  // The cell at x is about to be written: a wide character it is half of loses the other half.
  void split(int x) {
    if (cells.at(x, y_).ch == cell::continuation && x > 0) {
      cells.at(x - 1, y_).ch = U' ';
      cells.at(x - 1, y_).marks = {};
    } else if (x + 1 < cells.width() && cells.at(x + 1, y_).ch == cell::continuation) {
      cells.at(x + 1, y_).ch = U' ';
    }
  }

  widths sizes_;
  cell pen_ = blank();
  std::optional<int> printed_;  ///< the column of the character just written, on row y_
  int x_ = 0;
  int y_ = 0;
  bool sync_ = false;
};

// What a terminal shows for a grid in the given mode; one that gives every character one cell
// shows the right half of a wide character as a space.
grid as_shown(grid g, colour_mode mode, widths sizes = widths::unicode) {
  for (int y = 0; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      cell& c = g.at(x, y);
      if (mode == colour_mode::xterm_256) {
        c.fg = k_indexed | colour(fallback_256(c.fg));
        c.bg = k_indexed | colour(fallback_256(c.bg));
      }
      if (sizes == widths::all_narrow && c.ch == cell::continuation) {
        c.ch = U' ';
      }
    }
  }
  return g;
}

// Places a random cell at (x, y); a wide character only where its right half fits. Some get
// one or two combining marks.
void place_random(std::mt19937& rng, grid& g, int x, int y) {
  const colour colours[] = {palette::background, palette::panel,  palette::bright,
                            palette::muted,      palette::accent, palette::good,
                            palette::bad,        palette::warn,   palette::info};
  const char32_t chars[] = {U' ', U'a', U'Z', U'7', U'~', 0xE9, 0x20AC, 0x1F600, U'e', 0x65E5};
  char32_t c = chars[rng() % 10];
  if (wide(c) && x + 1 >= g.width()) {
    c = U'w';
  }
  g.place(x, y, {c, colours[rng() % 9], colours[rng() % 9], rng() % 4 == 0});
  for (char32_t mark : {0x0301, 0x0323}) {
    if (rng() % 4 == 0) {
      g.attach(x, y, mark);
    }
  }
}

grid random_grid(std::mt19937& rng, int w, int h) {
  grid g(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      place_random(rng, g, x, y);
    }
  }
  return g;
}

TEST(paint, every_update_leaves_the_new_frame_on_screen) {
  std::mt19937 rng(7);
  for (widths sizes : {widths::unicode, widths::all_narrow}) {
    for (colour_mode mode : {colour_mode::true_colour, colour_mode::xterm_256}) {
      for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message()
                     << "widths " << int(sizes) << " mode " << int(mode) << " round " << round);
        grid before = random_grid(rng, 13, 5);
        grid after = before;
        // A few changed cells, in runs and alone, so that jumps and short rewrites both happen.
        for (int n = int(rng() % 12); n > 0; --n) {
          place_random(rng, after, int(rng() % 13), int(rng() % 5));
        }
        vt_screen screen(13, 5, sizes);
        screen.apply(paint(nullptr, before, mode));
        ASSERT_EQ(screen.cells, as_shown(before, mode, sizes));
        screen.apply(paint(&before, after, mode));
        ASSERT_EQ(screen.cells, as_shown(after, mode, sizes));
      }
    }
  }
}

grid plain(int w, int h) {
  grid g(w, h);
  g.fill({U' ', palette::bright, palette::background, false});
  return g;
}

TEST(paint, unchanged_frame_writes_nothing) {
  grid g = plain(40, 10);
  g.at(3, 3).ch = U'x';
  EXPECT_EQ(paint(&g, g, colour_mode::true_colour), "");
}

TEST(paint, one_changed_cell_costs_a_move_and_the_character) {
  grid before = plain(200, 60);
  grid after = before;
  after.at(4, 2).ch = U'X';
  std::string out = paint(&before, after, colour_mode::true_colour);
  EXPECT_NE(out.find("\x1b[3;5H"), std::string::npos) << out;
  EXPECT_NE(out.find('X'), std::string::npos);
  EXPECT_LT(out.size(), 70u) << out;
}

TEST(paint, rendition_changes_only_what_differs) {
  grid before = plain(20, 2);
  grid after = before;
  after.at(0, 0).ch = U'A';
  after.at(1, 0) = {U'B', palette::bad, palette::background, false};
  after.at(2, 0) = {U'C', palette::bad, palette::background, true};
  after.at(3, 0) = {U'D', palette::bad, palette::background, false};
  std::string out = paint(&before, after, colour_mode::true_colour);
  EXPECT_NE(out.find("A\x1b[38;2;255;81;104mB\x1b[1mC\x1b[22mD"), std::string::npos) << out;
}

TEST(paint, fallback_uses_the_nearest_xterm_index) {
  const struct {
    colour c;
    int index;
    int shown;  // the index painted
  } cases[] = {
      {palette::background, 233, 233},
      {palette::panel, 235, 235},
      {palette::bright, 255, 255},
      {palette::muted, 146, 146},
      // The alert colour is nearer to 203, so the accent takes its next nearest, an orange.
      {palette::accent, 203, 209},
      {palette::bad, 203, 203},
      {palette::good, 79, 79},
      {palette::warn, 221, 221},
      {palette::info, 117, 117},
      {0xFFFFFF, 231, 231},
      {0x000000, 16, 16},
      {0x808080, 244, 244},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.c);
    EXPECT_EQ(nearest_256(c.c), c.index);
    EXPECT_EQ(fallback_256(c.c), c.shown);
    grid before = plain(4, 1);
    grid after = before;
    after.at(0, 0) = {U'x', c.c, palette::background, false};
    std::string out = paint(&before, after, colour_mode::xterm_256);
    EXPECT_NE(out.find("38;5;" + std::to_string(c.shown) + ";48;5;233m"), std::string::npos) << out;
  }
}

TEST(paint, fallback_keeps_every_palette_colour_distinct) {
  const colour colours[] = {palette::background, palette::panel,  palette::bright,
                            palette::muted,      palette::accent, palette::good,
                            palette::bad,        palette::warn,   palette::info};
  std::set<int> indexes;
  for (colour c : colours) {
    int index = fallback_256(c);
    EXPECT_GE(index, 16);
    EXPECT_LE(index, 255);
    indexes.insert(index);
  }
  EXPECT_EQ(indexes.size(), std::size(colours));
}

TEST(paint, fallback_skips_changes_that_map_to_one_index) {
  // The alert colour and a near red that is not in the palette are different colours but the
  // same xterm index.
  ASSERT_EQ(fallback_256(0xFE5E5E), fallback_256(palette::bad));
  grid before = plain(4, 1);
  grid after = before;
  after.at(0, 0) = {U'a', 0xFE5E5E, palette::background, false};
  after.at(1, 0) = {U'b', palette::bad, palette::background, false};
  std::string out = paint(&before, after, colour_mode::xterm_256);
  EXPECT_NE(out.find("ab"), std::string::npos) << out;
}

TEST(paint, colour_mode_prefers_24_bit_where_the_terminal_is_known_to_show_it) {
  using env = std::map<std::string, std::string>;
  const struct {
    const char* what;
    env vars;
    colour_mode mode;
  } cases[] = {
      {"nothing known", {}, colour_mode::xterm_256},
      {"COLORTERM truecolor", {{"COLORTERM", "truecolor"}}, colour_mode::true_colour},
      {"COLORTERM 24bit", {{"COLORTERM", "24bit"}}, colour_mode::true_colour},
      {"COLORTERM other", {{"COLORTERM", "yes"}}, colour_mode::xterm_256},
      {"plain xterm", {{"TERM", "xterm-256color"}}, colour_mode::xterm_256},
      {"direct-colour description", {{"TERM", "xterm-direct"}}, colour_mode::true_colour},
      {"truecolor in TERM", {{"TERM", "konsole-truecolor"}}, colour_mode::true_colour},
      {"kitty over ssh", {{"TERM", "xterm-kitty"}}, colour_mode::true_colour},
      {"alacritty", {{"TERM", "alacritty"}}, colour_mode::true_colour},
      {"foot", {{"TERM", "foot"}}, colour_mode::true_colour},
      {"recent VTE",
       {{"TERM", "xterm-256color"}, {"VTE_VERSION", "6800"}},
       colour_mode::true_colour},
      {"old VTE", {{"TERM", "xterm"}, {"VTE_VERSION", "3405"}}, colour_mode::xterm_256},
      {"Konsole", {{"KONSOLE_VERSION", "230804"}}, colour_mode::true_colour},
      {"Windows Terminal", {{"WT_SESSION", "5b0e"}}, colour_mode::true_colour},
      {"iTerm2", {{"TERM_PROGRAM", "iTerm.app"}}, colour_mode::true_colour},
      {"Apple Terminal", {{"TERM_PROGRAM", "Apple_Terminal"}}, colour_mode::xterm_256},
      {"VTE around tmux",
       {{"TERM", "tmux-256color"}, {"VTE_VERSION", "6800"}},
       colour_mode::xterm_256},
      {"VTE around screen", {{"TERM", "screen"}, {"VTE_VERSION", "6800"}}, colour_mode::xterm_256},
      {"Konsole with TMUX set",
       {{"TMUX", "/tmp/t,1,0"}, {"KONSOLE_VERSION", "230804"}},
       colour_mode::xterm_256},
      {"tmux that says so",
       {{"TERM", "tmux-256color"}, {"COLORTERM", "truecolor"}},
       colour_mode::true_colour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto get = [&](const char* name) {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? std::string() : it->second;
    };
    EXPECT_EQ(colour_mode_for(get), c.mode);
  }
}

TEST(paint, size_change_repaints_everything) {
  grid before = plain(10, 3);
  grid after = plain(12, 4);
  after.at(11, 3).ch = U'z';
  std::string out = paint(&before, after, colour_mode::true_colour);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  vt_screen screen(12, 4);
  screen.cells.fill({U'#', 0, 0, true});
  screen.apply(out);
  EXPECT_EQ(screen.cells, after);
}

// Row 0 of `g` from column 0: each character in a cell of its own (two for a wide one), each
// zero-width character with the character before it.
void write_row(grid& g, std::u32string_view text) {
  int x = 0;
  int base = 0;
  for (char32_t c : text) {
    if (zero_width(c)) {
      g.attach(base, 0, c);
    } else {
      g.place(x, 0, {c, palette::bright, palette::background, false});
      base = x;
      x += wide(c) ? 2 : 1;
    }
  }
}

TEST(paint, marks_are_written_with_their_character) {
  struct entry {
    const char* what;
    std::u32string before;
    std::u32string after;
  };
  const entry cases[] = {
      {"a name re-sorted over another", U"abcole  xy", U"e\u0301cole  xy"},
      {"two marks", U"abcdef", U"e\u0323\u0302bcdef"},
      {"a mark on a wide letter", U"abcdef", U"\u3042\u3099cdef"},
      {"a hangul syllable in jamo", U"abcdef", U"\u1100\u1161\u11A8cdef"},
      {"marks taken away", U"e\u0301\u0302cole", U"ecole"},
      // Between two changes, an unchanged cell with a mark is jumped over, not written again
      // without its mark.
      {"an unchanged mark between changes", U"xe\u0301y", U"ze\u0301w"},
  };
  for (widths sizes : {widths::unicode, widths::marks_apart}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", widths " << int(sizes));
      grid before = plain(12, 1);
      grid after = before;
      write_row(before, c.before);
      write_row(after, c.after);
      vt_screen screen(12, 1, sizes);
      screen.apply(paint(nullptr, before, colour_mode::true_colour));
      screen.apply(paint(&before, after, colour_mode::true_colour));
      if (sizes == widths::unicode) {
        EXPECT_EQ(screen.cells, after) << screen.cells.row_text(0);
        continue;
      }
      // Where a mark took a cell of its own, the cells after it were written again: the
      // screen shows the characters without their marks, each in its place.
      grid bare = after;
      for (int x = 0; x < bare.width(); ++x)
        bare.at(x, 0).marks = {};
      EXPECT_EQ(screen.cells, bare) << screen.cells.row_text(0);
    }
  }
}

TEST(paint, control_characters_are_written_as_spaces) {
  grid before = plain(8, 1);
  grid after = before;
  after.at(0, 0).ch = 0x1B;
  after.at(1, 0).ch = 0x9B;
  after.at(2, 0).ch = 0xD800;
  after.at(3, 0).ch = 0x110000;
  after.at(4, 0).ch = U'x';
  // Neither a zero-width character in a cell's own place nor a format character among its
  // marks: the first would join the cell before it, the second could turn the text around.
  after.at(5, 0).ch = 0x0301;
  after.at(6, 0).ch = U'y';
  after.attach(6, 0, 0x202E);
  after.attach(6, 0, 0x0301);
  vt_screen screen(8, 1);
  screen.apply(paint(nullptr, before, colour_mode::true_colour));
  std::string out = paint(nullptr, after, colour_mode::true_colour);
  screen.apply(out);
  EXPECT_EQ(screen.cells.row_text(0), "    x y\u0301 ");
  EXPECT_EQ(out.find("\u202E"), std::string::npos);
}

TEST(paint, idle_clock_tick_costs_tens_of_bytes) {
  grid before = plain(200, 60);
  for (int x = 0; x < 200; ++x) {
    for (int y = 0; y < 60; ++y) {
      before.at(x, y).ch = char32_t('a' + (x * 7 + y) % 26);
    }
  }
  grid after = before;
  const std::u32string clock = U"Tue 05 Mar 2024 14:03:09";
  for (size_t i = 0; i < clock.size(); ++i) {
    after.at(170 + int(i), 0).ch = clock[i];
  }
  EXPECT_LT(paint(&before, after, colour_mode::true_colour).size(), 100u);
}

std::filesystem::path probe_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "term_probe";
}

// The probe on the slave side of a fresh pseudo-terminal; the test keeps the slave open too,
// so its mode can be read after the probe has gone.
class probe_run {
 public:
  /// As a job: in a process group of its own in the foreground of the terminal, below a
  /// session leader that waits for it as a shell would, so that stop signals stop it.
  enum class as { leader, job };

  explicit probe_run(const char* how, const char* colorterm = "truecolor",
                     const char* term = "xterm-256color", as role = as::leader) {
    winsize ws{24, 80, 0, 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    ::tcgetattr(slave_, &before);
    // Under the sanitizers the fault must reach the probe, not the sanitizer's report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string tsan_options = std::string(tsan ? tsan : "") + " handle_segv=0";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (role == as::job) {
        become_job();
      }
      ::setenv("ASAN_OPTIONS", "handle_segv=0", 1);
      ::setenv("TSAN_OPTIONS", tsan_options.c_str(), 1);
      ::setenv("COLORTERM", colorterm, 1);
      ::setenv("TERM", term, 1);
      for (const char* name :
           {"TMUX", "VTE_VERSION", "KONSOLE_VERSION", "WT_SESSION", "TERM_PROGRAM"}) {
        ::unsetenv(name);
      }
      std::string probe = probe_path();
      ::execl(probe.c_str(), probe.c_str(), how, nullptr);
      ::_exit(127);
    }
  }
  ~probe_run() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // Reads the probe's output until it holds `text`.
  bool wait_for(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !read_some(100)) {
        return output.find(text) != std::string::npos;
      }
    }
    return true;
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void signal(int sig) { ::kill(pid_, sig); }
  /// The foreground process group of the terminal: the probe's, when it runs as a job.
  pid_t foreground() const { return ::tcgetpgrp(master_); }
  void resize(unsigned short w, unsigned short h) {
    winsize ws{h, w, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Waits for the probe to end, reading what it writes meanwhile; its wait status.
  int finish() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      read_some(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
      }
    }
    while (read_some(50)) {
    }
    return status_.value_or(-1);
  }

  termios mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  termios before{};
  std::string output;

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    output.append(buf, size_t(n));
    return true;
  }

  // In the session leader: starts the rest (the probe) as a foreground job and ends as it ends.
  static void become_job() {
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(0, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      return;
    }
    int st = 0;
    while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

void expect_restored(const probe_run& run) {
  termios now = run.mode();
  EXPECT_EQ(now.c_lflag, run.before.c_lflag);
  EXPECT_EQ(now.c_iflag, run.before.c_iflag);
  EXPECT_EQ(now.c_oflag, run.before.c_oflag);
  EXPECT_EQ(now.c_cflag, run.before.c_cflag);
  size_t entered = run.output.rfind("\x1b[?1049h");
  ASSERT_NE(entered, std::string::npos);
  std::string_view after = std::string_view(run.output).substr(entered);
  EXPECT_NE(after.find("\x1b[?1049l"), std::string::npos) << "alternate screen not left";
  EXPECT_NE(after.find("\x1b[?25h"), std::string::npos) << "cursor not shown";
  EXPECT_NE(after.find("\x1b[23;0t"), std::string::npos) << "title not taken off the stack";
  EXPECT_NE(run.output.rfind("\x1b[22;0t", entered), std::string::npos) << "title not pushed";
}

TEST(terminal, the_title_carries_only_what_the_screen_shows_and_a_bell_is_one_byte) {
  probe_run run("quit");
  ASSERT_TRUE(run.wait_for("ready")) << run.output;
  run.finish();
  EXPECT_NE(run.output.find("\x1b]2;probe  ]0;evil  \uFFFD title\x1b\\\a"), std::string::npos)
      << run.output;
  // The title's own sequence ends with ST: the one BEL in the output is the ring.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\a'), 1);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool k_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool k_thread_sanitizer = true;
#else
constexpr bool k_thread_sanitizer = false;
#endif
#else
constexpr bool k_thread_sanitizer = false;
#endif

TEST(terminal, gives_the_terminal_back_on_every_way_out) {
  const struct {
    const char* name;
    const char* how;
    int signal_sent;
    bool by_signal;
    int code;
  } cases[] = {
      {"normal exit", "quit", 0, false, 0},
      {"SIGTERM ends the pump and the program quits", "wait", SIGTERM, false, 0},
      {"SIGHUP likewise", "wait", SIGHUP, false, 0},
      {"memory fault", "segv", 0, true, SIGSEGV},
      {"abort", "abort", 0, true, SIGABRT},
      // Every other signal that ends a program gives the terminal back first, then ends it.
      {"SIGQUIT", "wait", SIGQUIT, true, SIGQUIT},
      {"SIGUSR1", "wait", SIGUSR1, true, SIGUSR1},
      {"SIGALRM", "wait", SIGALRM, true, SIGALRM},
      {"SIGPIPE, where not ignored", "wait", SIGPIPE, true, SIGPIPE},
      {"SIGXFSZ, where not ignored", "wait", SIGXFSZ, true, SIGXFSZ},
      {"a real-time signal", "wait", SIGRTMIN + 2, true, SIGRTMIN + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ThreadSanitizer takes SIGPIPE for a signal a thread raises on itself and runs the handler
    // at once, also inside its own runtime, which one sent from outside can crash.
    if (k_thread_sanitizer && c.signal_sent == SIGPIPE) continue;
    probe_run run(c.how);
    ASSERT_TRUE(run.wait_for("ready")) << run.output;
    if (c.signal_sent != 0) {
      termios raw = run.mode();
      EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
      run.signal(c.signal_sent);
    }
    int status = run.finish();
    if (c.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    expect_restored(run);
  }
}

bool raw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

// Waits until the terminal's mode is raw (or cooked, with `want` false).
bool mode_becomes(const probe_run& run, bool want) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (raw(run.mode()) == want) {
      return true;
    }
  }
  return false;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

TEST(terminal, an_outside_stop_gives_the_terminal_back_and_going_on_takes_it_again) {
  probe_run run("wait", "truecolor", "xterm-256color", probe_run::as::job);
  ASSERT_TRUE(run.wait_for("ready")) << run.output;
  pid_t job = run.foreground();
  ASSERT_GT(job, 0);
  ASSERT_TRUE(raw(run.mode()));
  run.output.clear();

  ::kill(-job, SIGTSTP);
  ASSERT_TRUE(mode_becomes(run, false)) << "still raw while stopped";
  ASSERT_TRUE(run.wait_for("\x1b[?1049l")) << "alternate screen not left";
  EXPECT_TRUE(run.wait_for("\x1b[?25h")) << "cursor not shown";
  for (int i = 0; i < 100 && process_state(job) != 'T'; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(process_state(job), 'T');
  // What the shell sees meanwhile: its own mode, the terminal echoing.
  termios cooked = run.mode();
  EXPECT_EQ(cooked.c_lflag, run.before.c_lflag);

  run.output.clear();
  ::kill(-job, SIGCONT);
  ASSERT_TRUE(mode_becomes(run, true)) << "cooked after going on";
  // The alternate screen again, cleared and painted whole, the probe's first row included.
  ASSERT_TRUE(run.wait_for("ready")) << run.output;
  size_t entered = run.output.find("\x1b[?1049h");
  size_t cleared = run.output.find("\x1b[2J");
  ASSERT_NE(entered, std::string::npos);
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_LT(entered, cleared);
  EXPECT_LT(cleared, run.output.find("ready"));
  // Keys arrive one by one again, without Enter.
  run.send("x");
  EXPECT_TRUE(run.wait_for("char 120")) << run.output;

  ::kill(-job, SIGTERM);
  int status = run.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_restored(run);
}

TEST(terminal, pump_delivers_keys_and_resizes) {
  probe_run run("wait");
  ASSERT_TRUE(run.wait_for("ready"));
  run.send("\x1b[A");
  EXPECT_TRUE(run.wait_for("up")) << run.output;
  run.send("\x1b");
  EXPECT_TRUE(run.wait_for("escape")) << run.output;
  run.send("\x03\xC3");
  run.send("\xA9");
  EXPECT_TRUE(run.wait_for("ctrl-c")) << run.output;
  EXPECT_TRUE(run.wait_for("char 233")) << run.output;
  run.resize(100, 30);
  EXPECT_TRUE(run.wait_for("resize 100x30")) << run.output;
  run.signal(SIGTERM);
  EXPECT_EQ(run.finish(), 0);
  expect_restored(run);
}

TEST(terminal, colour_mode_follows_colorterm) {
  const struct {
    const char* colorterm;
    const char* term;
    const char* sgr;
  } cases[] = {{"truecolor", "xterm-256color", "38;2;"},
               {"24bit", "xterm-256color", "38;2;"},
               {"", "xterm-256color", "38;5;"},
               {"yes", "xterm-256color", "38;5;"},
               {"", "xterm-kitty", "38;2;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colorterm << " " << c.term);
    probe_run run("quit", c.colorterm, c.term);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.output.find(c.sgr), std::string::npos) << run.output;
  }
}

TEST(terminal, refuses_when_not_on_a_terminal) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    std::string probe = probe_path();
    ::execl(probe.c_str(), probe.c_str(), "quit", nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    text.append(buf, size_t(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "standard input and output must be a terminal\n");
}

void (*handler_of(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

void recorded(int) {}

// Sets `handler` for `sig`; returns what was there.
struct sigaction set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ::sigaction(sig, &sa, &old);
  return old;
}

// Each stop signal reaches the pump as the end of input; what was there before comes back when
// the terminal goes, and a signal ignored by whoever started the program stays ignored.
TEST(headless, a_stop_signal_ends_input_and_the_old_handlers_come_back) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    struct sigaction saved = set_handler(sig, recorded);
    {
      auto t = open_headless();
      ASSERT_TRUE(t) << t.error().text;
      EXPECT_EQ((*t)->size(), (std::pair<int, int>{0, 0}));
      EXPECT_FALSE(open_headless()) << "one at a time";
      std::promise<void> closed;
      std::atomic<int> events{0};
      (*t)->start([&](terminal_event) { ++events; }, [&] { closed.set_value(); });
      EXPECT_NE(handler_of(sig), recorded);
      ::raise(sig);
      EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
      EXPECT_EQ(events, 0);
    }
    EXPECT_EQ(handler_of(sig), recorded);
    ::sigaction(sig, &saved, nullptr);
  }
  struct sigaction saved = set_handler(SIGHUP, SIG_IGN);
  {
    auto t = open_headless();
    ASSERT_TRUE(t);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  }
  ::sigaction(SIGHUP, &saved, nullptr);
}

// A terminal that is destroyed without a signal stops its pump without calling `closed`.
TEST(headless, destroying_stops_the_pump_quietly) {
  bool closed = false;
  {
    auto t = open_headless();
    ASSERT_TRUE(t);
    (*t)->start([](terminal_event) {}, [&] { closed = true; });
  }
  EXPECT_FALSE(closed);
  EXPECT_TRUE(open_headless()) << "the next may open";
}

}  // namespace
}  // namespace quorvel
