#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "clock.hpp"
#include "environment.hpp"
#include "grid.hpp"
#include "json_read.hpp"
#include "text.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05T13:03:09Z plus `fraction`.
wall_time at(nanoseconds fraction = 0ns) {
  return time_point_cast<system_clock::duration>(sys_days{year{2024} / 3 / 5} + 13h + 3min + 9s +
                                                 fraction);
}

// Sets the local zone for one test (POSIX zone rules, no zone database needed).
class local_zone : public ::testing::Test {
 protected:
  void TearDown() override { test::set_zone(old_ ? old_->c_str() : nullptr); }
  void zone(const char* rule) {
    if (!saved_) {
      if (const char* tz = std::getenv("TZ")) old_ = tz;
      saved_ = true;
    }
    test::set_zone(rule);
  }

 private:
  bool saved_ = false;
  std::optional<std::string> old_;
};

TEST_F(local_zone, rfc3339_texts) {
  struct entry {
    const char* rule;
    nanoseconds fraction;
    const char* seconds;
    const char* nanos;
  };
  const entry cases[] = {
      {"UTC0", 0ns, "2024-03-05T13:03:09Z", "2024-03-05T13:03:09Z"},
      {"UTC0", 123456700ns, "2024-03-05T13:03:09Z", "2024-03-05T13:03:09.1234567Z"},
      {"UTC0", 500ms, "2024-03-05T13:03:09Z", "2024-03-05T13:03:09.5Z"},
      {"UTC0", 1ns, "2024-03-05T13:03:09Z", "2024-03-05T13:03:09.000000001Z"},
      {"UTC0", 999999999ns, "2024-03-05T13:03:09Z", "2024-03-05T13:03:09.999999999Z"},
      {"CET-1", 123456700ns, "2024-03-05T14:03:09+01:00", "2024-03-05T14:03:09.1234567+01:00"},
      {"NST3:30", 0ns, "2024-03-05T09:33:09-03:30", "2024-03-05T09:33:09-03:30"},
      // Eleven hours east crosses midnight into the next day.
      {"ABC-11", 250ms, "2024-03-06T00:03:09+11:00", "2024-03-06T00:03:09.25+11:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.nanos);
    zone(c.rule);
    EXPECT_EQ(rfc3339_seconds(at(c.fraction)), c.seconds);
    EXPECT_EQ(rfc3339_nanos(at(c.fraction)), c.nanos);
    EXPECT_EQ(parse_rfc3339(c.nanos), at(c.fraction));
  }
}

TEST_F(local_zone, before_1970) {
  zone("UTC0");
  wall_time before = wall_time{} - 500ms;
  EXPECT_EQ(rfc3339_nanos(before), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), before);
}

// A time of any year, UTC.
stamp civil(year_month_day date, seconds time = 0s, nanoseconds fraction = 0ns) {
  return stamp(sys_days(date) + time, fraction);
}

// Where the local form cannot carry a time exactly, the text is in UTC, so that it always reads
// back as the time it was.
TEST_F(local_zone, rfc3339_texts_of_every_year) {
  struct entry {
    const char* rule;
    stamp time;
    const char* nanos;
  };
  const entry cases[] = {
      {"UTC0", civil(1y / 1 / 1), "0001-01-01T00:00:00Z"},
      {"UTC0", civil(9999y / 12 / 31, 23h + 59min + 59s, 5ns), "9999-12-31T23:59:59.000000005Z"},
      {"CET-1", civil(1y / 6 / 1), "0001-06-01T01:00:00+01:00"},
      {"CET-1", civil(9999y / 6 / 1), "9999-06-01T01:00:00+01:00"},
      {"NST3:30", civil(9999y / 6 / 1), "9999-05-31T20:30:00-03:30"},
      {"ABC-11", civil(9999y / 12 / 31, 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
      {"NST3:30", civil(1y / 1 / 1, 1h), "0001-01-01T01:00:00Z"},
      {"NST3:30", civil(1y / 1 / 1, 4h), "0001-01-01T00:30:00-03:30"},
      // Local mean time, as zones had before standard time: an offset with seconds.
      {"LMT-0:53:28", civil(1850y / 1 / 1, 12h, 500ms), "1850-01-01T12:00:00.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.nanos);
    zone(c.rule);
    EXPECT_EQ(rfc3339_nanos(c.time), c.nanos);
    EXPECT_EQ(parse_rfc3339(c.nanos), c.time);
  }
  zone("LMT-0:53:28");
  EXPECT_EQ(rfc3339_seconds(at(250ms)), "2024-03-05T13:03:09Z");
}

TEST(parse_rfc3339, table) {
  struct entry {
    const char* text;
    std::optional<stamp> want;
  };
  const entry cases[] = {
      {"2024-03-05T13:03:09Z", at()},
      {"2024-03-05T14:03:09+01:00", at()},
      {"2024-03-05T09:33:09-03:30", at()},
      {"2024-03-05T13:03:09+00:00", at()},
      {"2024-03-05T13:03:09-00:00", at()},
      // Lower-case separators are allowed by RFC 3339.
      {"2024-03-05t13:03:09z", at()},
      {"2024-03-05T13:03:09.1234567Z", at(123456700ns)},
      {"2024-03-05T13:03:09.000000001Z", at(1ns)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-03-05T13:03:09.1234567899Z", at(123456789ns)},
      {"2024-02-29T00:00:00Z", time_point_cast<system_clock::duration>(sys_days{2024y / 2 / 29})},
      {"2000-02-29T00:00:00Z", time_point_cast<system_clock::duration>(sys_days{2000y / 2 / 29})},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-00-05T13:03:09Z", std::nullopt},
      {"2024-13-05T13:03:09Z", std::nullopt},
      {"2024-03-00T13:03:09Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T13:60:09Z", std::nullopt},
      {"2024-03-05T13:03:60Z", std::nullopt},
      {"2024-03-05T13:03:09", std::nullopt},
      {"2024-03-05 13:03:09Z", std::nullopt},
      {"2024-03-05T13:03:09.Z", std::nullopt},
      {"2024-03-05T13:03:09,5Z", std::nullopt},
      {"2024-03-05T13:03:09+0100", std::nullopt},
      {"2024-03-05T13:03:09+01", std::nullopt},
      {"2024-03-05T13:03:09+24:00", std::nullopt},
      {"2024-03-05T13:03:09+01:60", std::nullopt},
      {"2024-03-05T13:03:09Z ", std::nullopt},
      {"2024-03-05T13:03:09ZZ", std::nullopt},
      {" 2024-03-05T13:03:09Z", std::nullopt},
      {"24-03-05T13:03:09Z", std::nullopt},
      {"2024-3-05T13:03:09Z", std::nullopt},
      {"+024-03-05T13:03:09Z", std::nullopt},
      {"2024-03-05T13:03:0xZ", std::nullopt},
      {"", std::nullopt},
      // Other programs write these as "unset" or "never": every year 0001 to 9999 is a time,
      // also where the system clock's own type ends (1677 and 2262).
      {"9999-12-31T23:59:59Z", civil(9999y / 12 / 31, 23h + 59min + 59s)},
      {"9999-12-31T23:59:59.999999999Z", civil(9999y / 12 / 31, 23h + 59min + 59s, 999999999ns)},
      {"0001-01-01T00:00:00Z", civil(1y / 1 / 1)},
      {"1677-09-21T00:12:43Z", civil(1677y / 9 / 21, 12min + 43s)},
      {"2262-04-11T23:47:17Z", civil(2262y / 4 / 11, 23h + 47min + 17s)},
      {"9999-12-31T23:59:59-00:00", civil(9999y / 12 / 31, 23h + 59min + 59s)},
      {"0001-01-01T01:00:00+01:00", civil(1y / 1 / 1)},
      // Years are counted in UTC: these name times in years 10000 and 0000.
      {"9999-12-31T23:59:59-01:00", std::nullopt},
      {"0001-01-01T00:00:00+01:00", std::nullopt},
      {"0000-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.want);
  }
}

// JSON reading.

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// y_ texts must be accepted and n_ texts refused; i_ texts may go either way but must not crash.
TEST(json_parse, json_test_suite) {
  std::filesystem::path dir = QUORVEL_TESTDATA "/JSONTestSuite/test_parsing";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no JSONTestSuite at " << dir;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    auto parsed = json::parse(slurp(e.path()));
    if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed.has_value());
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

TEST(json_read, strict_fields) {
  auto doc = json::parse(R"({"name":"a","Name":"b","FLAG":true,"count":3,"real":2.5,"big":1e3})");
  ASSERT_TRUE(doc.has_value());
  std::string text;
  EXPECT_TRUE(json::read(*doc, "Name", text));
  EXPECT_EQ(text, "b");  // an exact match wins over a letter-case match
  bool flag = false;
  EXPECT_TRUE(json::read(*doc, "flag", flag));
  EXPECT_TRUE(flag);
  std::int64_t n = 7;
  EXPECT_TRUE(json::read(*doc, "missing", n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(json::read(*doc, "Count", n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(json::read(*doc, "real", n));
  EXPECT_FALSE(json::read(*doc, "big", n));
  EXPECT_FALSE(json::read(*doc, "name", flag));
  double r = 0;
  EXPECT_TRUE(json::read(*doc, "real", r));
  EXPECT_EQ(r, 2.5);
  EXPECT_FALSE(json::read(*doc, "flag", r));
}

TEST(json_parse, trailing_text_and_depth) {
  EXPECT_TRUE(json::parse(" {} \n").has_value());
  EXPECT_FALSE(json::parse("{} x").has_value());
  EXPECT_FALSE(json::parse(std::string_view("{}\0x", 4)).has_value());
  EXPECT_FALSE(json::parse("").has_value());
  EXPECT_FALSE(json::parse(std::string(100000, '[')).has_value());
  EXPECT_TRUE(json::parse(std::string(200, '[') + std::string(200, ']')).has_value());
}

}  // namespace
}  // namespace quorvel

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
