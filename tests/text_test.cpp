#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

struct clean_case {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(text, clean_replaces_unprintable_characters_by_one_space_each) {
  const clean_case cases[] = {
      {"plain ascii", "Camera 01 (stage) ~#", "Camera 01 (stage) ~#"},
      {"tab", "a\tb", "a b"},
      {"line feed and carriage return", "a\r\nb", "a  b"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a b "},
      {"c1 control next line", "a\u0085b", "a b"},
      {"no-break space", "a\u00A0b", "a b"},
      {"ideographic space", "a\u3000b", "a b"},
      {"line separator", "a\u2028b", "a b"},
      {"zero width space", "a\u200Bb", "a b"},
      {"byte order mark", "\uFEFFab", " ab"},
      {"private use", "a\uE000b", "a b"},
      {"supplementary private use", "a\U000F0000b", "a b"},
      {"unassigned", "a\u0378b", "a b"},
      {"noncharacter", "a\uFFFEb", "a b"},
      {"combining mark kept", "e\u0301t\u00E9", "e\u0301t\u00E9"},
      {"emoji kept", "ok \U0001F600!", "ok \U0001F600!"},
      {"letters of ranged blocks kept", "\u4E00\uAC00\U00020000\U000323AF",
       "\u4E00\uAC00\U00020000\U000323AF"},
      {"just past the last ranged block", "\U000323B0", " "},
      {"invalid byte",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"replacement character kept", "\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean(c.input), c.expected);
    EXPECT_EQ(length(clean(c.input)), length(c.input));
  }
}

TEST(text, escaped_keeps_every_text_on_one_line_and_away_from_the_terminal) {
  const clean_case cases[] = {
      {"plain", "eth0 Ethernet", "eth0 Ethernet"},
      {"line breaks and tab", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"escape sequence", "e\x1b]0;owned\x07", "e\\x1b]0;owned\\x07"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"c1 control", "a\u009bb", "a\\u009bb"},
      {"invalid bytes", "a\x9b\xff", "a\\x9b\\xff"},
      {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
      {"letters, marks and wide characters kept", "caf\u00e9 e\u0301 \u6771",
       "caf\u00e9 e\u0301 \u6771"},
      {"replacement character kept", "\uFFFD", "\uFFFD"},
      {"backslash kept, so escaping twice changes nothing", "a\\x1b", "a\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped(c.input), c.expected);
    EXPECT_EQ(escaped(c.expected), c.expected);
  }
}

struct decode_case {
  const char* what;
  std::string input;
  std::u32string expected;
};

TEST(text, decode_turns_each_bad_byte_into_one_replacement_character) {
  const decode_case cases[] = {
      {"lone continuation byte", "\x80", U"\uFFFD"},
      {"byte never used",
       "a\xF5"
       "b",
       U"a\uFFFDb"},
      {"overlong two bytes", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "a\xE2\x82", U"a\uFFFD\uFFFD"},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       U"\uFFFD\uFFFDA"},
      {"truncated four bytes", "\xF0\x9F\x98x", U"\uFFFD\uFFFD\uFFFDx"},
      {"lead byte before a new sequence", "\xC3\xC3\xA9", U"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.input), c.expected);
    EXPECT_EQ(length(c.input), c.expected.size());
  }
}

TEST(text, decode_and_encode_round_trip_the_boundaries_of_valid_utf8) {
  const decode_case cases[] = {
      {"ascii", "A~", U"A~"},
      {"smallest two bytes", "\xC2\x80", U"\u0080"},
      {"smallest three bytes", "\xE0\xA0\x80", U"\u0800"},
      {"below the surrogates", "\xED\x9F\xBF", U"\uD7FF"},
      {"above the surrogates", "\xEE\x80\x80", U"\uE000"},
      {"smallest four bytes", "\xF0\x90\x80\x80", U"\U00010000"},
      {"largest", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.input), c.expected);
    EXPECT_EQ(encode(c.expected), c.input);
  }
}

struct lower_case {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(text, lower_uses_the_simple_unicode_mappings) {
  const lower_case cases[] = {
      {"ascii", "Camera-01 XYZ", "camera-01 xyz"},
      {"latin-1", "\u00C0\u00C9\u00D6\u00D8\u00DE \u00DF", "\u00E0\u00E9\u00F6\u00F8\u00FE \u00DF"},
      {"latin extended pairs", "\u0100\u0101\u012E", "\u0101\u0101\u012F"},
      {"titlecase digraph", "\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},
      {"greek", "\u0391\u0392\u0393 \u03A3\u03A9 \u0386", "\u03B1\u03B2\u03B3 \u03C3\u03C9 \u03AC"},
      {"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422 \u0401",
       "\u043F\u0440\u0438\u0432\u0435\u0442 \u0451"},
      {"kelvin sign", "\u212A", "k"},
      {"deseret", "\U00010400", "\U00010428"},
      // The simple mapping of U+0130 is a plain "i"; the full mapping would add U+0307.
      {"capital i with dot above", "\u0130stanbul", "istanbul"},
      {"invalid byte", "A\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lower(c.input), c.expected);
  }
}

struct align_case {
  const char* what;
  std::string input;
  size_t width;
  std::string expected;
};

TEST(text, wide_characters_take_two_cells) {
  const struct {
    const char* what;
    std::string text;
    size_t cells;
  } cases[] = {
      {"ascii", "Camera 01", 9},
      {"latin, greek and cyrillic", "\u00F1\u03A9\u0416", 3},
      {"ambiguous width stays narrow", "\u00B0\u00D7\u2588\u258C\u2191", 5},
      {"combining mark", "e\u0301", 1},
      {"han", "\u65E5\u672C", 4},
      {"hiragana and katakana", "\u3042\u30C6", 4},
      {"hangul syllable and leading jamo", "\uAC00\u1100", 4},
      {"full-width forms", "\uFF21\uFF10", 4},
      {"half-width katakana stay narrow", "\uFF76", 1},
      {"emoji", "\U0001F600\U0001F680", 4},
      {"supplementary ideographs", "\U00020000\U00030000", 4},
      {"invalid byte", "\xFF", 1},
      {"mixed", "cam-\u6444\u50CF", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cell_width(c.text), c.cells);
  }
  EXPECT_FALSE(wide(U'A'));
  EXPECT_FALSE(wide(0x10FF));
  EXPECT_TRUE(wide(0x1100));
  EXPECT_TRUE(wide(0x115F));
  EXPECT_FALSE(wide(0x1160));
  EXPECT_TRUE(wide(0x3000));
  EXPECT_TRUE(wide(0x9FFF));
  EXPECT_FALSE(wide(0xFFFD));
}

TEST(text, zero_width_characters_take_no_cell) {
  const struct {
    const char* what;
    std::string text;
    size_t cells;
    std::u32string shown;  // what the screen shows of it
  } cases[] = {
      {"combining acute", "e\u0301cole", 5, U"e\u0301cole"},
      {"two marks on one letter", "e\u0323\u0302", 1, U"e\u0323\u0302"},
      {"enclosing mark", "1\u20DD", 1, U"1\u20DD"},
      {"variation selector", "\u2764\uFE0F", 1, U"\u2764\uFE0F"},
      {"mark on a wide letter", "\u3042\u3099", 2, U"\u3042\u3099"},
      {"virama between consonants", "\u0915\u094D\u0937", 2, U"\u0915\u094D\u0937"},
      {"hangul leading, medial and final jamo", "\u1100\u1161\u11A8", 2, U"\u1100\u1161\u11A8"},
      {"hangul extended jamo", "\uA960\uD7B0\uD7CB", 2, U"\uA960\uD7B0\uD7CB"},
      // Format characters have nothing to show: they are left out.
      {"zero-width joiner between emoji", "\U0001F468\u200D\U0001F469", 4, U"\U0001F468\U0001F469"},
      {"zero-width space", "a\u200Bb", 2, U"ab"},
      {"byte order mark", "\uFEFFab", 2, U"ab"},
      {"direction override", "a\u202Eb", 2, U"ab"},
      {"soft hyphen", "Cam\u00ADera", 6, U"Camera"},
      {"unassigned hangul jamo", "a\uD7FF", 1, U"a"},
      // Shown as a space, so one cell, though the code point lies among the wide ones.
      {"unassigned in a wide block", "\U0002A6E0", 1, U" "},
      {"control stays a space", "a\tb", 3, U"a b"},
      {"invalid byte", "a\xFF", 2, U"a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cell_width(c.text), c.cells);
    EXPECT_EQ(on_screen(c.text), c.shown);
    size_t cells = 0;
    for (char32_t ch : c.shown)
      cells += cell_width(ch);
    EXPECT_EQ(cells, c.cells) << "the screen shows the text in the cells it is counted in";
  }
  const struct {
    char32_t c;
    bool zero;
  } edges[] = {
      {U'a', false},  {0x02FF, false}, {0x0300, true},  {0x036F, true},  {0x0370, false},
      {0x00AD, true}, {0x115F, false}, {0x1160, true},  {0x11FF, true},  {0x1200, false},
      {0x200B, true}, {0x200D, true},  {0xD7AF, false}, {0xD7B0, true},  {0xD7FF, true},
      {0xFE0F, true}, {0xFFFD, false}, {0xE0001, true}, {0xE01EF, true}, {0xE01F0, false},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(testing::Message() << std::hex << std::uint32_t(e.c));
    EXPECT_EQ(zero_width(e.c), e.zero);
  }
}

TEST(text, left_pads_and_cuts_by_cells) {
  const align_case padded[] = {
      {"ascii", "abc", 5, "abc  "},
      {"empty", "", 2, "  "},
      {"two-byte letters", "\u00F1and\u00FA", 7, "\u00F1and\u00FA  "},
      {"combining mark takes no cell", "e\u0301", 3, "e\u0301  "},
      {"zero-width joiner takes no cell", "a\u200Db", 3, "a\u200Db "},
      {"longer than width kept", "abcdef", 3, "abcdef"},
      {"wide letters count two", "\u65E5\u672C", 5, "\u65E5\u672C "},
      {"wider than width kept", "\u65E5\u672C", 3, "\u65E5\u672C"},
  };
  for (const auto& c : padded) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left(c.input, c.width, cut::no), c.expected);
  }
  const align_case cut_to_width[] = {
      {"ascii", "abcdef", 3, "abc"},
      {"exact width", "abc", 3, "abc"},
      {"shorter is padded", "ab", 3, "ab "},
      {"three-byte letters", "\u00F1\u20AC\u2603\u00E9", 3, "\u00F1\u20AC\u2603"},
      {"wide letters fill the width", "\u65E5\u672C\u8A9E\u30C6\u30AD", 4, "\u65E5\u672C"},
      // A wide character never reaches past the edge: its place is padded instead.
      {"wide letter crossing the edge", "\u65E5\u672C\u8A9E\u30C6\u30AD", 3, "\u65E5 "},
      {"wide letter alone too wide", "\u65E5", 1, " "},
      {"narrow then wide", "ab\u65E5", 3, "ab "},
      {"four-byte emoji", "\U0001F600\U0001F600x", 4, "\U0001F600\U0001F600"},
      {"emoji crossing the edge", "x\U0001F600", 2, "x "},
      {"combining mark stays with its letter", "e\u0301x", 1, "e\u0301"},
      {"marks after the cut go with their letter", "ae\u0301\u0302", 1, "a"},
      {"hangul jamo stay with the leading consonant", "\u1100\u1161\u11A8x", 2,
       "\u1100\u1161\u11A8"},
      // Bad bytes are kept as they are; cleaning later turns each into one U+FFFD.
      {"bad byte counts one",
       "\xFF"
       "ab",
       2,
       "\xFF"
       "a"},
      {"zero width", "abc", 0, ""},
  };
  for (const auto& c : cut_to_width) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left(c.input, c.width, cut::yes), c.expected);
  }
}

TEST(text, right_pads_by_cells_and_never_cuts) {
  const align_case cases[] = {
      {"ascii", "7", 3, "  7"},
      {"two-byte letter", "\u00DF", 3, "  \u00DF"},
      {"emoji", "\U0001F600", 3, " \U0001F600"},
      {"emoji fills the width", "\U0001F600", 2, "\U0001F600"},
      {"wide letters", "\u65E5\u672C", 6, "  \u65E5\u672C"},
      {"exact width", "abc", 3, "abc"},
      {"longer than width", "abcd", 2, "abcd"},
      {"combining mark takes no cell", "e\u0301", 3, "  e\u0301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(right(c.input, c.width), c.expected);
  }
}

}  // namespace
}  // namespace quorvel
