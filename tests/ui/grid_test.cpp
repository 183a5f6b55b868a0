#include <array>
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ui/grid.hpp"

namespace quorvel {
namespace {

// A row of the grid as one character per cell: "_" for the right half of a wide character.
std::string cells_of(const grid& g, int y) {
  std::string out;
  for (int x = 0; x < g.width(); ++x) {
    char32_t c = g.at(x, y).ch;
    append_utf8(out, c == cell::continuation ? U'_' : c);
  }
  return out;
}

TEST(grid, wide_characters_take_two_cells_and_lose_a_half_as_a_whole) {
  const struct {
    const char* what;
    std::u32string before;  // placed from column 0, one character after the other
    int x;
    char32_t c;
    std::string after;
  } cases[] = {
      {"narrow over narrow", U"abcd", 1, U'x', "axcd"},
      {"wide over narrow", U"abcd", 1, U'\u65E5', "a\u65E5_d"},
      {"wide at the last fitting column", U"abcd", 2, U'\u65E5', "ab\u65E5_"},
      {"narrow over the left half", U"a\u65E5d", 1, U'x', "ax d"},
      {"narrow over the right half", U"a\u65E5d", 2, U'x', "a xd"},
      {"wide over the right half", U"a\u65E5d", 2, U'\u672C', "a \u672C_"},
      {"wide over the left half of another", U"ab\u65E5", 1, U'\u672C', "a\u672C_ "},
      {"wide over a wide", U"\u65E5cd", 0, U'\u672C', "\u672C_cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    grid g(4, 1);
    int x = 0;
    for (char32_t ch : c.before) {
      g.place(x, 0, {ch, palette::warn, palette::panel, true});
      x += wide(ch) ? 2 : 1;
    }
    g.place(c.x, 0, {c.c, palette::bad, palette::background, false});
    EXPECT_EQ(cells_of(g, 0), c.after);
    // A blanked half keeps its colours; the new character's halves both take the new ones.
    for (int i = 0; i < 4; ++i) {
      bool written = i == c.x || (wide(c.c) && i == c.x + 1);
      EXPECT_EQ(g.at(i, 0).fg, written ? palette::bad : palette::warn) << i;
    }
    std::string text = c.after;
    std::erase(text, '_');
    EXPECT_EQ(g.row_text(0), text);
  }
}

TEST(grid, marks_stay_with_their_cell_and_go_with_its_character) {
  grid g(4, 1);
  g.place(0, 0, {U'e', palette::warn, palette::panel, true});
  g.attach(0, 0, 0x0323);
  g.attach(0, 0, 0x0302);
  g.attach(0, 0, 0x0301);  // a cell keeps two
  g.place(1, 0, {U'\u3042', palette::warn, palette::panel, true});
  g.attach(1, 0, 0x3099);
  g.place(3, 0, {U'x', palette::warn, palette::panel, true});
  EXPECT_EQ(g.row_text(0), "e\u0323\u0302\u3042\u3099x");
  EXPECT_EQ(g.at(0, 0).marks, (std::array<char32_t, 2>{0x0323, 0x0302}));
  EXPECT_EQ(g.at(2, 0).marks, (std::array<char32_t, 2>{}));
  // Written over, a cell's marks go with its character, also from the half of a wide one that
  // is left as a blank.
  g.place(2, 0, {U'y', palette::bad, palette::background, false});
  EXPECT_EQ(g.row_text(0), "e\u0323\u0302 yx");
  g.place(0, 0, {U'a', palette::bad, palette::background, false});
  EXPECT_EQ(g.row_text(0), "a yx");
}

}  // namespace
}  // namespace quorvel
