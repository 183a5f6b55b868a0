/*
 * Draws a monitor's state into an in-memory grid and checks what came out: characters, combining
 * marks, colours and boldness. A test fills the fixture's m, calls frame(), which hands m and a
 * fixed moment to draw(), and reads the grid back through row(), cells() or single cells. The
 * expected positions follow one layout: four rows of title, network, summary and view, the table
 * header on row 4, devices from row 5, then the detail pane, status line, keys and credits.
 * Drawing can change m.selected, and m lives until the test ends, so the order of frames and table
 * cases inside a test matters.
 */
#include "ui/screen.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "support/print.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;
namespace p = palette;

// The characters of `n` cells of row y from column x, as UTF-8, each cell's marks after its
// character, trailing spaces dropped. The right half of a wide character adds nothing.
std::string cells(const grid& g, int x, int y, int n) {
  std::string s;
  for (int i = x; i < x + n && i < g.width(); ++i) {
    // Asks for one cell at a time and stops at the grid's width, so a caller may pass an `n` that
    // reaches past the right edge.
    const cell& c = g.at(i, y);
    if (c.ch == cell::continuation) continue;
    append_utf8(s, c.ch);
    for (char32_t m : c.marks)
      if (m != 0) append_utf8(s, m);
  }
  // For a text of spaces alone find_last_not_of returns npos, and npos + 1 wraps to 0, so the
  // whole string is erased and the result is empty.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Row y of the grid as text without the trailing spaces.
std::string row(const grid& g, int y) {
  return cells(g, 0, y, g.width());
}

// Stricter than an empty row(): colours and boldness must match the plain background too, so a row
// of spaces painted with the panel colour does not count as blank.
bool blank(const grid& g, int y) {
  for (int x = 0; x < g.width(); ++x)
    if (g.at(x, y) != cell{U' ', p::bright, p::background, false}) return false;
  return true;
}

// The address column of a table row.
std::string row_ip(const grid& g, int y) {
  // The address starts at column 4, after the selection bar and the flags, and has 15 cells,
  // enough for the longest IPv4 text. The Host column starts at 20.
  return cells(g, 4, y, 15);
}

std::string ip(int i) {
  return "10.0.0." + std::to_string(i);
}

// GoogleTest builds a new fixture object for each test, so nothing in m carries over from one test
// to the next. Inside one test it does: cases that share m must reset whatever an earlier case
// set.
class screen_test : public testing::Test {
 protected:
  void SetUp() override {
    // The expected texts spell out the wall time of `now` as UTC; in another local zone the clock
    // and the first-seen dates could differ.
    test::set_zone("UTC");
    m.net.IP = "192.168.1.10";
    m.net.Link = "Ethernet";
    m.net.Name = "eth0";
  }

  // Finds or creates the device under its address. Calling it again for a known address adds no
  // second row: it resets the status, MAC, link and first-seen time, and leaves fields such as
  // Name, VIP and samples as they were. Several tests use this to change a device's health.
  device& add(const std::string& address, health status = health::ok) {
    device& d = m.Devices[address];
    d.IP = address;
    d.MAC = "02:00:00:00:00:01";
    d.Link = "Ethernet";
    d.status = status;
    // 48 hours before `now` is 03 Mar 2024 14:03:09, the date that the detail pane and the "First
    // seen" column are expected to show.
    d.First = now.wall - hours(48);
    return d;
  }

  void add_range(int count) {
    for (int i = 1; i <= count; ++i)
      add(ip(i));
  }

  grid frame(int width, int height) {
    grid g(width, height);
    // m is not just read here: draw() moves the selection to a visible row, or clears it when no
    // row is visible. A second frame() in the same test starts from that selection.
    draw(m, g, now);
    return g;
  }

  // A frame of hosts 10.0.0.1, 10.0.0.2, ... in table rows 5, 6, ..., each under the name of
  // its case, the first one selected.
  template <class name_case>
  grid frame_of_names(const name_case& cases) {
    // Case i gets address ip(i + 1) and so lands in table row 5 + i. At 120 x 24 the detail pane
    // begins on row 16, which leaves rows 5 to 15: a table of more than 11 cases would not be
    // shown whole.
    for (size_t i = 0; i < std::size(cases); ++i)
      add(ip(int(i) + 1)).Name = cases[i].name;
    m.selected = ip(1);
    return frame(120, 24);
  }

  monitor m;
  // Tue 05 Mar 2024 14:03:09 UTC.
  moment now{sys_days{2024y / March / 5} + 14h + 3min + 9s, steady_time(hours(1000))};
};

TEST_F(screen_test, title_and_network_rows_use_the_true_colour_palette) {
  m.demo = true;
  m.weather = "12.5 °C  Clear";
  grid g = frame(80, 24);
  std::string name = std::string(" Quorvel  v") + config::version + " / " + config::revision;
  // The clock text is 24 characters and leaves one free column at the right, so it starts at 80 -
  // 1 - 24 = 55. The padding fills the gap from the end of the name, whose length depends on the
  // version and revision.
  EXPECT_EQ(row(g, 0), name + std::string(55 - name.size(), ' ') + "Tue 05 Mar 2024 14:03:09");
  // The colours are written as numbers here, while most later checks go through the p:: names. A
  // changed palette value therefore fails in this test and would pass unnoticed in those.
  EXPECT_EQ(g.at(1, 0), (cell{U'Q', 0xFF693D, 0x192331, true}));
  EXPECT_EQ(g.at(10, 0), (cell{U'v', 0xEAF0FA, 0x192331, true}));
  EXPECT_EQ(g.at(55, 0), (cell{U'T', 0xEAF0FA, 0x192331, false}));
  EXPECT_EQ(g.at(79, 0).bg, 0x192331u);

  // The weather is right-aligned by characters: the degree sign is one cell.
  EXPECT_EQ(row(g, 1),
            " DEMO  192.168.1.10  Ethernet  eth0" + std::string(30, ' ') + "12.5 °C  Clear");
  EXPECT_EQ(g.at(1, 1), (cell{U'D', 0x7BCAFF, 0x0D1119, false}));
  // "12.5 °C  Clear" is 14 characters, so it starts at 80 - 1 - 14 = 65 and the degree sign falls
  // on 70. Counted in UTF-8 bytes the length would be 15 and everything would sit one column too
  // far left.
  EXPECT_EQ(g.at(65, 1), (cell{U'1', 0x9CAFC5, 0x0D1119, false}));
  EXPECT_EQ(g.at(70, 1).ch, U'°');
}

TEST_F(screen_test, weather_wider_than_the_screen_starts_at_column_one) {
  m.net = {};
  m.weather = std::string(100, 'w');
  grid g = frame(80, 24);
  // Right alignment would give a start of 80 - 1 - 100, far left of the screen. The start is held
  // at column 1 instead, so the text keeps its beginning and loses its end: 79 characters fill
  // columns 1 to 79.
  EXPECT_EQ(row(g, 1), " " + std::string(79, 'w'));
}

TEST_F(screen_test, header_columns_appear_at_their_widths) {
  add("10.0.0.1");
  const char* optional[] = {"Link", "Manufacturer", "MAC", "Clean", "First seen"};
  // The widths come in pairs around each threshold: the last one without a column and the first
  // one with it, such as 74 and 75 for Link or 92 and 93 for Manufacturer.
  struct width_case {
    int width;
    int optional_shown;
  } cases[] = {{64, 0},  {74, 0},  {75, 1},  {92, 1},  {93, 2}, {111, 2},
               {112, 3}, {126, 3}, {127, 4}, {145, 4}, {146, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    grid g = frame(c.width, 30);
    std::string header = row(g, 4);
    EXPECT_TRUE(header.starts_with("    IP address      Host           Health     RTT  Loss"));
    // The optional columns appear in a fixed order, so one count describes them: at width 112 the
    // count is 3, and Link, Manufacturer and MAC must be present while Clean and First seen must
    // be absent.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(header.find(optional[i]) != std::string::npos, i < c.optional_shown) << optional[i];
    EXPECT_EQ(g.at(4, 4), (cell{U'I', p::muted, p::panel, true}));
    EXPECT_EQ(g.at(c.width - 1, 4).bg, p::panel);
  }
  // One column below the minimum width the table is not drawn at all, so even the header row stays
  // blank.
  EXPECT_TRUE(blank(frame(63, 30), 4));
}

TEST_F(screen_test, widest_row_formats_every_column) {
  device& d = add("192.168.1.23");
  // The first octet 02 marks a locally administered address, which belongs to no manufacturer. The
  // row shows "Private MAC" in that column.
  d.MAC = "02:00:00:00:00:23";
  d.Name = "camera-stage-left-01";  // longer than 14: cut
  d.Link = "Wi-Fi";
  d.Star = d.VIP = true;
  d.Answered = true;
  // The newest sample is last and -1 stands for a missed check: the row shows 9ms from the last
  // entry and 25% loss from one miss in four.
  d.samples = {12, -1, 8, 9};
  d.since = now.steady - seconds(75);
  grid g = frame(146, 30);
  EXPECT_EQ(row(g, 4),
            "    IP address      Host           Health     RTT  Loss  Link       Manufacturer"
            "      MAC                Clean          First seen");
  // The row starts with the selection bar although no test line selected it: with an empty
  // selection the first visible row is taken. "*! " after it comes from Star and VIP.
  EXPECT_EQ(row(g, 5),
            "▌"
            "*! "
            "192.168.1.23    "
            "camera-stage-l "
            "OK      "
            "   9ms "
            "  25%  "
            "Wi-Fi      "
            "Private MAC       "
            "02:00:00:00:00:23  "
            "1m15s          "
            "2024-03-03 14:03");
}

TEST_F(screen_test, long_values_are_cut_or_push_the_later_columns) {
  // Each width is the smallest that shows the column under test. The same address is used for all
  // cases, so each one overwrites the status, MAC and samples of the case before.
  struct long_case {
    const char* what;
    health status;
    std::string MAC;
    std::int64_t sample;
    int width;
    std::string line;
  } cases[] = {
      {"round-trip text pushes", health::slow, "02:00:00:00:00:01", 1234567, 75,
       "▌   10.0.0.1        -              Slow    1234567ms    0%  Ethernet"},
      {"manufacturer cut to 16", health::ok, "00:00:0c:12:34:56", 3, 93,
       "▌   10.0.0.1        -              OK         3ms    0%  Ethernet   Cisco Systems, I"},
      {"MAC never cut", health::ok, "00:00:0c:12:34:56:78:9a", 3, 127,
       "▌   10.0.0.1        -              OK         3ms    0%  Ethernet   Cisco Systems, I  "
       "00:00:0c:12:34:56:78:9a  -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device& d = add("10.0.0.1", c.status);
    d.MAC = c.MAC;
    d.Answered = true;
    d.samples = {c.sample};
    grid g = frame(c.width, 30);
    // A value wider than its field is not always cut. "1234567ms" takes 9 cells where the field
    // has 6, so Loss and Link move three cells right. The manufacturer stops at 16 characters, and
    // the 23-character MAC pushes the "-" of the Clean column instead of being shortened.
    EXPECT_EQ(row(g, 5), c.line);
  }
}

TEST_F(screen_test, unprintable_characters_in_a_name_are_drawn_as_spaces) {
  add("10.0.0.1").Name = "cam\tera\n1";
  grid g = frame(120, 24);
  // The tab and the newline each become one space and keep their cell. Passed on as they are, such
  // characters would move a terminal's cursor and break the row.
  EXPECT_EQ(cells(g, 20, 5, 14), "cam era 1");
  EXPECT_TRUE(row(g, 17).ends_with("   cam era 1"));
}

// Whatever the name in table row y, the columns after it start where they always do.
void expect_later_columns_in_place(const grid& g, int y) {
  // Host covers columns 20 to 33, and 34 is the gap before Health. A name that runs over, or a
  // mark put on the cell after its last character, shows up here first; Health at 35 and Link at
  // 57 prove that nothing was shifted.
  EXPECT_EQ(g.at(34, y).ch, U' ');
  EXPECT_EQ(g.at(34, y).marks, (std::array<char32_t, 2>{}));
  EXPECT_EQ(cells(g, 35, y, 7), "OK");
  EXPECT_EQ(cells(g, 57, y, 9), "Ethernet");
}

TEST_F(screen_test, wide_names_take_two_cells_a_character_and_are_cut_at_their_column) {
  // The widths add up as cells, not characters. Five wide characters and "01" make 12 cells plus
  // two blanks; eight wide ones make 16 and lose the last; "a" and seven wide ones make 15, so the
  // seventh goes and one blank remains.
  struct name_case {
    const char* what;
    std::string name;
    std::string shown;  // the Host column, 14 cells
  } cases[] = {
      {"fits", "\u6771\u4EAC\u30AB\u30E1\u30E901", "\u6771\u4EAC\u30AB\u30E1\u30E901  "},
      {"cut at a character's edge", "\u821E\u53F0\u30AB\u30E1\u30E9\u5DE6\u53F3\u4E0A",
       "\u821E\u53F0\u30AB\u30E1\u30E9\u5DE6\u53F3"},
      // The seventh wide character would end in the Health column: it is left out.
      {"cut inside a character", "a\u821E\u53F0\u30AB\u30E1\u30E9\u5DE6\u53F3",
       "a\u821E\u53F0\u30AB\u30E1\u30E9\u5DE6 "},
      {"emoji", "\U0001F3A5 cam", "\U0001F3A5 cam        "},
      {"narrow as before", "camera-stage-left", "camera-stage-l"},
  };
  grid g = frame_of_names(cases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    int y = 5 + int(i);
    std::string host;
    // Collected by hand because cells() drops trailing spaces, and here the padding up to 14 cells
    // is part of what is compared.
    for (int x = 20; x < 34; ++x)
      if (g.at(x, y).ch != cell::continuation) append_utf8(host, g.at(x, y).ch);
    EXPECT_EQ(host, cases[i].shown);
    expect_later_columns_in_place(g, y);
  }
  // A wide character's right half carries its style: the selected band has no holes.
  for (int x = 0; x < 120; ++x) {
    EXPECT_EQ(g.at(x, 5).bg, p::panel) << x;
    EXPECT_TRUE(g.at(x, 5).bold) << x;
  }
  EXPECT_EQ(g.at(20, 5), (cell{U'\u6771', p::bright, p::panel, true}));
  EXPECT_EQ(g.at(21, 5), (cell{cell::continuation, p::bright, p::panel, true}));
  // The detail rows show the whole name.
  EXPECT_EQ(row(g, 17), " First 03 Mar 2024 14:03:09   Clean -   \u6771\u4EAC\u30AB\u30E1\u30E901");
  // The text before the name is 40 cells long, so the name starts at column 40. Its five wide
  // characters take ten cells, which puts the "0" at 50.
  EXPECT_EQ(g.at(40, 17).ch, U'\u6771');
  EXPECT_EQ(g.at(50, 17).ch, U'0');
}

TEST_F(screen_test, zero_width_characters_join_the_cell_before_them) {
  // In the jamo case the leading consonant is a wide character, and the vowel and final consonant
  // are stored as its two marks, so the syllable takes two cells. In the last case
  // "camera-stage-e" fills all 14 cells; the accent still fits because it needs none, and the "x"
  // is cut.
  struct name_case {
    const char* what;
    std::string name;
    std::string shown;              // the Host column, 14 cells, trailing spaces dropped
    std::array<char32_t, 2> marks;  // of the column's first cell
  } cases[] = {
      {"combining acute", "e\u0301cole", "e\u0301cole", {0x0301, 0}},
      {"two marks", "e\u0323\u0302-stage", "e\u0323\u0302-stage", {0x0323, 0x0302}},
      // A cell keeps two marks; the third is left out, and takes no cell either.
      {"three marks", "e\u0323\u0302\u0301x", "e\u0323\u0302x", {0x0323, 0x0302}},
      {"hangul jamo", "\u1100\u1161\u11A8 cam", "\u1100\u1161\u11A8 cam", {0x1161, 0x11A8}},
      {"mark on a wide letter", "\u3042\u3099cam", "\u3042\u3099cam", {0x3099, 0}},
      // Format characters have nothing to show and no cell.
      {"zero-width joiner", "\U0001F468\u200D\U0001F469 cam", "\U0001F468\U0001F469 cam", {}},
      {"direction override", "\u202Emac", "mac", {}},
      {"cut after a mark", "camera-stage-e\u0301x", "camera-stage-e\u0301", {}},
  };
  grid g = frame_of_names(cases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    int y = 5 + int(i);
    EXPECT_EQ(cells(g, 20, y, 14), cases[i].shown);
    // This looks at column 20 alone. The case that is cut after a mark expects none here, since
    // its accent belongs to the "e" in column 33; the comparison of the shown text covers that
    // one.
    EXPECT_EQ(g.at(20, y).marks, cases[i].marks);
    expect_later_columns_in_place(g, y);
  }
  EXPECT_EQ(g.at(21, 5).ch, U'c') << "the mark takes no cell";
  EXPECT_EQ(row(g, 17), " First 03 Mar 2024 14:03:09   Clean -   e\u0301cole");
}

TEST_F(screen_test, a_mark_that_follows_nothing_on_screen_is_left_out) {
  m.weather = "\u0301rain";
  m.net.Name = "eth\u0301";
  grid g = frame(64, 24);
  // Right-aligned by cells: the mark has none. It follows no character of its own text, so it
  // joins no cell of another.
  EXPECT_EQ(cells(g, 59, 1, 5), "rain");
  // "rain" is 4 cells wide and starts at 64 - 1 - 4 = 59. The leading accent has no character of
  // its own to join, and column 58, just before the text, must not receive it.
  EXPECT_EQ(g.at(58, 1), (cell{U' ', p::bright, p::background, false}));
  EXPECT_EQ(cells(g, 25, 1, 4), "eth\u0301");
}

TEST_F(screen_test, wide_text_at_the_screen_edge_leaves_a_blank_not_half_a_character) {
  m.weather = "";
  // The network row's name starts at column 25; at width 64 the 20th wide character would
  // take columns 63 and 64.
  m.net.Name = "";
  for (int i = 0; i < 20; ++i)
    m.net.Name += "\u6F22";
  grid g = frame(64, 24);
  // The name's characters start at the odd columns 25, 27 and so on. The 19th starts at 25 + 2 *
  // 18 = 61 and is the last one that fits whole.
  EXPECT_EQ(g.at(61, 1).ch, U'\u6F22');
  EXPECT_EQ(g.at(62, 1).ch, cell::continuation);
  // The cell left over is a space in the name's own colour, not an untouched cell, which would
  // have the bright one.
  EXPECT_EQ(g.at(63, 1), (cell{U' ', p::info, p::background, false}));

  // The weather is right-aligned by cells, over the name, which loses the half it overlaps.
  m.weather = "2\u00B0C \u6674\u308C \u6771\u4EAC";
  g = frame(64, 24);
  EXPECT_EQ(cell_width(m.weather), 13u);
  EXPECT_EQ(cells(g, 50, 1, 14), "2\u00B0C \u6674\u308C \u6771\u4EAC");
  // The weather is 13 cells wide and starts at 64 - 1 - 13 = 50. The name has a wide character on
  // 49 and 50; overwriting its right half turns 49 into a space that keeps the name's colour. The
  // character on 47 and 48 is untouched.
  EXPECT_EQ(g.at(50, 1), (cell{U'2', p::muted, p::background, false}));
  EXPECT_EQ(g.at(49, 1), (cell{U' ', p::info, p::background, false}));
  EXPECT_EQ(g.at(48, 1).ch, cell::continuation);
  EXPECT_EQ(g.at(47, 1).ch, U'\u6F22');
}

TEST_F(screen_test, too_small_screens_show_only_header_credits_and_resize_message) {
  add("10.0.0.1", health::down);
  m.selected = "10.0.0.9";
  // The height needed depends on the width. From 115 columns the credits fit on one row and 18
  // rows are enough; below that they take two and 19 are needed. So 114 x 18 is too small for the
  // same reason as 64 x 18, and 115 x 17 is one row short.
  struct size_case {
    int width, height;
    std::string last_row;
  } cases[] = {{63, 30, credits_first()},
               {64, 18, credits_first()},
               {114, 18, credits_first()},
               {115, 17, credits()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    grid g = frame(c.width, c.height);
    EXPECT_EQ(row(g, 3), " Resize to 64 x 19 or larger  /  q quit");
    EXPECT_EQ(g.at(1, 3), (cell{U'R', p::warn, p::background, false}));
    EXPECT_FALSE(blank(g, 0));
    EXPECT_FALSE(blank(g, 1));
    EXPECT_TRUE(blank(g, 2));
    EXPECT_EQ(row(g, c.height - 1), " " + c.last_row);
    // Stops before the last two rows, as narrower screens may use both for the credits.
    for (int y = 4; y < c.height - 2; ++y)
      EXPECT_TRUE(blank(g, y)) << y;
    // The rows are not looked at, so the selection is left alone.
    EXPECT_EQ(m.selected, "10.0.0.9");
  }
}

TEST_F(screen_test, narrowest_screen_cuts_text_at_the_right_edge) {
  m.net.Name = std::string(70, 'n');
  grid g = frame(63, 20);
  // The address and link take the columns before 25, so 63 - 25 = 38 of the 70 letters fit. The
  // rest is dropped, not wrapped: row 2 must stay blank.
  EXPECT_EQ(g.row_text(1), " 192.168.1.10  Ethernet  " + std::string(38, 'n'));
  EXPECT_EQ(row(g, 0).substr(38), "Tue 05 Mar 2024 14:03:09");
  EXPECT_EQ(g.at(62, 0), (cell{U' ', p::bright, p::panel, true}));
  EXPECT_TRUE(blank(g, 2));
}

TEST_F(screen_test, clock_left_of_the_screen_is_cut_at_column_zero) {
  grid g = frame(20, 5);
  // The clock would start at 20 - 1 - 24 = -5. Unlike the weather it is not moved to the right:
  // its first five characters, "Tue 0", are lost and the rest starts at column 0.
  EXPECT_EQ(cells(g, 0, 0, 19), "5 Mar 2024 14:03:09");
  // Nothing is compared for these sizes; the test passes if draw() returns. They include a grid
  // with no cells and grids with fewer rows than the fixed ones at the top.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {70, 1}, {70, 2}, {120, 1}}) {
    grid tiny(w, h);
    draw(m, tiny, now);
  }
}

TEST_F(screen_test, middle_widths_take_two_credit_rows_from_the_layout) {
  add_range(6);
  grid g = frame(64, 19);
  EXPECT_EQ(row(g, 4).substr(0, 14), "    IP address");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(row_ip(g, 5 + i), ip(i + 1));
  EXPECT_EQ(row(g, 10).substr(0, 10), " 10.0.0.1 ");  // the detail band, not a sixth row
  EXPECT_EQ(row(g, 15), " Listening for local neighbours");
  EXPECT_EQ(row(g, 16), " ↑↓ Move  s Sort  t Filter  c Link  f Fav  v VIP  ? Help  q Quit");
  // With two credit rows the second part stands above the first, so the bottom row starts with the
  // credits' beginning at every width.
  EXPECT_EQ(row(g, 17), " " + credits_second());
  EXPECT_EQ(row(g, 18), " " + credits_first());
  // The cast takes a single byte of the UTF-8 text, so this comparison needs credits that begin
  // with an ASCII character.
  EXPECT_EQ(g.at(1, 18), (cell{char32_t(credits_first().front()), p::muted, p::background, false}));
}

TEST_F(screen_test, wide_screens_need_only_eighteen_rows) {
  add_range(6);
  // One credit row instead of two saves a row, so five devices fit here just as they do at 64 x
  // 19.
  grid g = frame(115, 18);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(row_ip(g, 5 + i), ip(i + 1));
  EXPECT_EQ(row(g, 15), " Listening for local neighbours");
  EXPECT_EQ(cells(g, 0, 16, 8), " ↑↓ Move");
  EXPECT_EQ(row(g, 17), " " + credits());
}

TEST_F(screen_test, credits_show_the_name_and_four_handles_on_one_row_or_two) {
  const std::string name = config::credits_name;
  const auto& h = config::credits_handles;
  const std::string first = " " + name + "   " + h[0] + "   " + h[1];
  const std::string second = std::string(" ") + h[2] + "   " + h[3];
  struct credits_case {
    // 120 and 80 lie on either side of the 115 columns from which one row is enough. In the joined
    // form the second part gives up its leading space, as it no longer starts a row.
    int width;
    std::vector<std::string> rows;  ///< the bottom rows, from the top
  } cases[] = {{120, {first + "   " + second.substr(1)}}, {80, {second, first}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    grid g = frame(c.width, 24);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      std::string shown = row(g, int(24 - c.rows.size() + i));
      EXPECT_EQ(shown.substr(0, shown.find_last_not_of(' ') + 1), c.rows[i]) << i;
    }
  }
}

// The few device fields that the summary depends on; the two defaults let most cases name just an
// address and a status.
struct listed {
  std::string IP;
  health status;
  bool VIP = false;
  std::string Link = "Ethernet";
};

TEST_F(screen_test, summary_band_picks_the_first_matching_case) {
  // The cases follow the order of precedence: a warning hides everything else, then come alerts,
  // then "All good", then plain counts. Down, Slow, Loss and Error count as alerts; silent, none
  // and waiting count as unconfirmed. An empty inventory has nothing unconfirmed either, yet is
  // not called good.
  struct summary_case {
    const char* what;
    std::vector<listed> devices;
    std::string warning;
    link_filter Filter;
    std::string text;
    colour fg, bg;
  } cases[] = {
      {"warning wins over alerts",
       {{ip(1), health::down}},
       "arp failed",
       link_filter::all,
       " arp failed",
       p::background,
       p::bad},
      {"one alert",
       {{ip(1), health::down}, {ip(2), health::ok}, {ip(3), health::silent}},
       "",
       link_filter::all,
       " 1 alert   10.0.0.1 Down    |    1 OK   1 unconfirmed",
       p::background,
       p::bad},
      // The map walks 10.0.0.1 first; the VIP alert still replaces it.
      {"vip walked second",
       {{ip(1), health::loss}, {ip(2), health::slow, true}},
       "",
       link_filter::all,
       " 2 alerts   VIP 10.0.0.2 Slow    |    0 OK   0 unconfirmed",
       p::background,
       p::bad},
      {"vip walked first",
       {{ip(1), health::error, true}, {ip(2), health::down}, {ip(3), health::loss}},
       "",
       link_filter::all,
       " 3 alerts   VIP 10.0.0.1 Error    |    0 OK   0 unconfirmed",
       p::background,
       p::bad},
      {"hidden devices count",
       {{ip(1), health::ok}, {ip(2), health::down, false, "Wi-Fi"}},
       "",
       link_filter::ethernet,
       " 1 alert   10.0.0.2 Down    |    1 OK   0 unconfirmed",
       p::background,
       p::bad},
      {"all good",
       {{ip(1), health::ok}, {ip(2), health::ok}},
       "",
       link_filter::all,
       " 2 devices    2 OK    0 unconfirmed    0 alerts   All good",
       p::good,
       p::panel},
      {"unconfirmed",
       {{ip(1), health::ok}, {ip(2), health::none}, {ip(3), health::waiting}},
       "",
       link_filter::all,
       " 3 devices    1 OK    2 unconfirmed    0 alerts",
       p::warn,
       p::panel},
      {"empty inventory",
       {},
       "",
       link_filter::all,
       " 0 devices    0 OK    0 unconfirmed    0 alerts",
       p::warn,
       p::panel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Devices from the previous case would otherwise be counted again. add() replaces a known
    // address but removes none.
    m.Devices.clear();
    for (const auto& l : c.devices) {
      device& d = add(l.IP, l.status);
      d.VIP = l.VIP;
      d.Link = l.Link;
    }
    m.warning = c.warning;
    m.Filter = c.Filter;
    grid g = frame(120, 24);
    EXPECT_EQ(row(g, 2), c.text);
    EXPECT_EQ(g.at(1, 2), (cell{char32_t(c.text[1]), c.fg, c.bg, true}));
    // The colour must reach the last column, not end with the text.
    EXPECT_EQ(g.at(119, 2).bg, c.bg);
  }
}

TEST_F(screen_test, view_line_names_filter_saved_view_and_order) {
  add("10.0.0.1").Link = "Wi-Fi";
  // Both devices pass the Wi-Fi filter but this one alone is saved. The expected "1 visible" shows
  // that the two conditions are combined, not used as alternatives.
  m.Devices["10.0.0.1"].Star = true;
  add("10.0.0.2").Link = "Wi-Fi";
  m.Filter = link_filter::wifi;
  m.Order = sort_order::manufacturer;
  m.stars = true;
  grid g = frame(120, 24);
  EXPECT_EQ(row(g, 3), " View  Wi-Fi + saved   /   Sort  Manufacturer   /   1 visible");
  EXPECT_EQ(g.at(1, 3), (cell{U'V', p::bright, p::background, false}));
}

TEST_F(screen_test, scrolling_keeps_the_selection_in_the_middle) {
  add_range(100);
  // The first visible index is selected - 5, held between 0 and 100 - 10 = 90. So 50 gives 45 and
  // 6 gives 1, while 2 would give -3 and becomes 0, and 99 would give 94 and becomes 90.
  struct scroll_case {
    int selected, first;
  } cases[] = {{50, 45}, {2, 0}, {99, 90}, {0, 0}, {5, 0}, {6, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    m.selected = ip(c.selected + 1);
    grid g = frame(120, 23);  // V = 10
    for (int r = 0; r < 10; ++r)
      EXPECT_EQ(row_ip(g, 5 + r), ip(c.first + r + 1)) << r;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about " " + std::string at -O3.
    std::string detail = " ";
    detail += ip(c.selected + 1);
    detail += "   ";
    EXPECT_TRUE(row(g, 15).starts_with(detail));
    int y = 5 + c.selected - c.first;
    EXPECT_EQ(g.at(0, y), (cell{U'▌', p::accent, p::panel, true}));
    EXPECT_EQ(g.at(4, y), (cell{U'1', p::bright, p::panel, true}));
    EXPECT_EQ(g.at(119, y).bg, p::panel);
    // Picks a visible row that is not selected, to show that the bar, the panel colour and the
    // boldness stay on one row.
    int other = y == 5 ? 6 : 5;
    EXPECT_EQ(g.at(0, other), (cell{U' ', p::bright, p::background, false}));
    EXPECT_EQ(g.at(4, other), (cell{U'1', p::bright, p::background, false}));
  }
}

TEST_F(screen_test, selection_outside_the_view_falls_back_to_the_first_row) {
  add("10.0.0.1");
  add("10.0.0.2").Link = "Wi-Fi";
  add("10.0.0.3").Link = "Wi-Fi";
  m.selected = "10.0.0.1";
  m.Filter = link_filter::wifi;
  grid g = frame(120, 24);
  // The new selection is written back to m, not just drawn, so keys that act on the selected
  // device and later frames agree with what is on screen.
  EXPECT_EQ(m.selected, "10.0.0.2");
  EXPECT_EQ(g.at(0, 5).ch, U'▌');
  EXPECT_EQ(row_ip(g, 5), "10.0.0.2");
}

TEST_F(screen_test, empty_view_clears_the_selection_and_shows_the_hint) {
  add("10.0.0.1");
  m.selected = "10.0.0.1";
  m.stars = true;
  grid g = frame(120, 24);
  EXPECT_EQ(m.selected, "");
  EXPECT_EQ(row(g, 6), " No matching devices yet. Check t and * filters.");
  EXPECT_EQ(g.at(1, 6), (cell{U'N', p::muted, p::background, false}));
  EXPECT_TRUE(blank(g, 5));
  // The range runs through the table and the detail pane, up to the row before the status line on
  // 21. With no selection there is no device to describe, so the pane must be empty as well.
  for (int y = 7; y < 21; ++y)
    EXPECT_TRUE(blank(g, y)) << y;
}

TEST_F(screen_test, a_row_shows_its_devices_health_word) {
  const struct {
    health status;
    const char* shown;
  } cases[] = {{health::none, "Waiting"}, {health::waiting, "Waiting"}, {health::error, "Error"},
               {health::down, "Down"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    add("10.0.0.2", c.status);
    std::string shown = row(frame(120, 24), 5);
    // The address check comes first and ends the test if it fails, so a wrong row is not mistaken
    // for a wrong health word. The spaces around each text demand a whole word.
    ASSERT_NE(shown.find(" 10.0.0.2 "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" " + std::string(c.shown) + " "), std::string::npos) << shown;
  }
}

TEST_F(screen_test, row_colour_follows_health_and_marks) {
  // Health comes before the marks: an alert is red and an unconfirmed device muted even when it is
  // saved or VIP. The marks change the colour of a healthy row alone.
  struct colour_case {
    health status;
    bool Star, VIP;
    colour fg;
  } cases[] = {{health::down, false, false, p::bad},      {health::loss, true, false, p::bad},
               {health::slow, false, true, p::bad},       {health::error, false, false, p::bad},
               {health::silent, true, true, p::muted},    {health::none, false, false, p::muted},
               {health::waiting, false, false, p::muted}, {health::ok, true, false, p::warn},
               {health::ok, false, true, p::warn},        {health::ok, false, false, p::bright}};
  add("10.0.0.1");
  // Keeps the selection on the first row. The device under test in row 6 then has the plain
  // background and no boldness, and its colour can be compared directly.
  m.selected = "10.0.0.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.status)) + (c.Star ? " star" : "") + (c.VIP ? " vip" : ""));
    device& d = add("10.0.0.2", c.status);
    d.Star = c.Star;
    d.VIP = c.VIP;
    grid g = frame(120, 24);
    EXPECT_EQ(g.at(4, 6), (cell{U'1', c.fg, p::background, false}));
    EXPECT_EQ(g.at(119, 6), (cell{U' ', c.fg, p::background, false}));
  }
}

TEST_F(screen_test, status_line_shows_the_first_text_set) {
  // The order is update, storage, notice, then the default text. While the events pane is open the
  // update banner is passed over, which the second to fourth cases show by changing one field at a
  // time.
  struct status_case {
    std::string update, storage, notice;
    bool logs;
    std::string shown;
  } cases[] = {
      {"Update 0.2.0 ready: u", "disk full", "10.0.0.1 Down", false, "Update 0.2.0 ready: u"},
      {"Update 0.2.0 ready: u", "disk full", "10.0.0.1 Down", true, "disk full"},
      {"Update 0.2.0 ready: u", "", "10.0.0.1 Down", true, "10.0.0.1 Down"},
      {"Update 0.2.0 ready: u", "", "", true, "Listening for local neighbours"},
      {"", "disk full", "10.0.0.1 Down", false, "disk full"},
      {"", "", "", false, "Listening for local neighbours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    m.update = c.update;
    m.storage = c.storage;
    m.notice = c.notice;
    m.logs = c.logs;
    grid g = frame(120, 24);
    EXPECT_EQ(row(g, 21), " " + c.shown);
    EXPECT_EQ(g.at(1, 21).fg, p::warn);
  }
}

TEST_F(screen_test, a_mute_counts_down_at_the_right_of_the_status_line_over_any_text) {
  m.notice = "VIP 10.0.0.1 encoder  Loss -> Down";
  // One second less than 15 minutes gives 14:59, so the minutes and the seconds are both checked.
  m.alerts.muted = now.steady + minutes(15) - seconds(1);
  for (int width : {64, 120}) {
    SCOPED_TRACE(width);
    grid g = frame(width, 24);
    int y = width < 115 ? 20 : 21;
    // "Bell muted 14:59" has 16 characters and leaves one free column, so it starts at width - 17.
    // The notice and its leading space take 35 cells, and the padding is what lies between.
    EXPECT_EQ(row(g, y),
              " " + m.notice + std::string(size_t(width - 17 - 35), ' ') + "Bell muted 14:59");
    EXPECT_EQ(g.at(width - 2, y), (cell{U'9', p::warn, p::background, false}));
  }
  // Once the time is up the line is as before.
  m.alerts.muted = now.steady;
  // An end time equal to the current moment already counts as over; no "00:00" is shown.
  EXPECT_EQ(row(frame(120, 24), 21), " " + m.notice);
}

TEST_F(screen_test, the_title_tells_what_the_summary_band_tells) {
  EXPECT_EQ(title_text(m), "Quorvel: 0 devices, 0 OK, 0 unconfirmed");
  add(ip(1));
  add(ip(2));
  EXPECT_EQ(title_text(m), "Quorvel: all good");
  add(ip(3), health::silent);
  EXPECT_EQ(title_text(m), "Quorvel: 3 devices, 2 OK, 1 unconfirmed");
  add(ip(2), health::loss);
  EXPECT_EQ(title_text(m), "Quorvel: 1 alert: 10.0.0.2 Loss");
  device& vip = add("192.168.1.23", health::down);
  vip.VIP = true;
  vip.Name = "Encoder";
  EXPECT_EQ(title_text(m), "Quorvel: 2 alerts: VIP 192.168.1.23 Encoder Down");
  m.warning = "Adapter changed or disconnected. Checks paused. Restart to switch.";
  EXPECT_EQ(title_text(m), "Quorvel: " + m.warning);
}

// The advice stays while probes are refused, although every device's change to Error sets the
// notice; an update banner and a storage error still come first.
TEST_F(screen_test, status_line_keeps_the_icmp_advice_over_notices) {
  const std::string advice =
      "No ICMP: root, ping_group_range or sudo setcap cap_net_raw+ep /usr/bin/quorvel";
  struct status_case {
    std::string update, storage, refused, notice, shown;
  } cases[] = {
      {"", "", advice, "10.0.0.1  Waiting -> Error", advice},
      {"", "disk full", advice, "", "disk full"},
      {"Update 0.2.0 ready: u", "", advice, "", "Update 0.2.0 ready: u"},
      {"", "", "", "10.0.0.1  Waiting -> Error", "10.0.0.1  Waiting -> Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    m.update = c.update;
    m.storage = c.storage;
    m.refused = c.refused;
    m.notice = c.notice;
    grid g = frame(120, 24);
    EXPECT_EQ(row(g, 21), " " + c.shown);
  }
  // Whole on an 80-column screen.
  m.update = m.storage = "";
  m.refused = advice;
  grid g = frame(80, 24);
  // All rows are searched because the status line is not on row 21 at this width: two credit rows
  // move it up by one. The advice has 78 characters and starts at column 1, so a longer text would
  // soon lose its end.
  bool whole = false;
  for (int y = 0; y < 24; ++y)
    whole = whole || row(g, y) == " " + advice;
  EXPECT_TRUE(whole);
}

TEST_F(screen_test, detail_pane_describes_the_selected_device) {
  add("10.0.0.1");
  device& d = add("10.0.0.2");
  d.Link = "Wi-Fi";
  d.MAC = "02:00:00:00:00:02";
  d.Name = "stage-left";
  d.since = now.steady - seconds(75);
  // Selects the second device, so a pane that simply described the first row would fail.
  m.selected = "10.0.0.2";
  grid g = frame(120, 24);
  EXPECT_EQ(row(g, 16), " 10.0.0.2   Wi-Fi   02:00:00:00:00:02   Private MAC");
  EXPECT_EQ(g.at(1, 16), (cell{U'1', p::info, p::panel, true}));
  EXPECT_EQ(g.at(119, 16).bg, p::panel);
  EXPECT_EQ(row(g, 17), " First 03 Mar 2024 14:03:09   Clean 1m15s   stage-left");
  EXPECT_EQ(g.at(1, 17), (cell{U'F', p::bright, p::background, false}));
  EXPECT_EQ(row(g, 18), " Quality   /   last 60 checks   /   faster ↑   missed ×");
  EXPECT_EQ(g.at(1, 18).fg, p::muted);
  EXPECT_TRUE(blank(g, 19));  // no samples yet: an empty graph
  EXPECT_TRUE(blank(g, 20));
}

TEST_F(screen_test, quality_graph_bars_follow_the_reply_time) {
  device& d = add("10.0.0.1");
  // Fills the graph to its 60 checks: 51 zeros and the nine values below. Sample i is drawn in
  // column i + 1, so 14 lands in column 52 and the miss in column 60.
  d.samples.assign(51, 0);
  for (std::int64_t v : {14, 15, 44, 45, 99, 100, 105, 5000, -1})
    d.samples.push_back(v);
  // The bars fit 8 - v / 15 eighths, with at least one: 14 gives 8, 15 gives 7, 45 gives 5, 99
  // gives 2, and 5000 is held at 1. The colour has its own limits, good up to 44, warning from 45
  // and bad from 100, so 99 and 100 share a height but not a colour.
  struct bar_case {
    int column;
    char32_t ch;
    colour fg;
  } cases[] = {{1, U'█', p::good},  {51, U'█', p::good}, {52, U'█', p::good}, {53, U'▇', p::good},
               {54, U'▆', p::good}, {55, U'▅', p::warn}, {56, U'▂', p::warn}, {57, U'▂', p::bad},
               {58, U'▁', p::bad},  {59, U'▁', p::bad},  {60, U'×', p::bad}};
  grid g = frame(64, 19);  // H = 18: the graph is on row 13
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(g.at(c.column, 13), (cell{c.ch, c.fg, p::background, true}));
  }
  EXPECT_EQ(g.at(0, 13), (cell{}));
  EXPECT_EQ(g.at(61, 13), (cell{}));
}

TEST_F(screen_test, events_pane_shows_the_newest_lines_first) {
  add("10.0.0.1");
  m.logs = true;
  // Set so that the last check means something: with the events pane open the status line must
  // show the default text, not this banner.
  m.update = "Update 0.2.0 ready: u";
  for (int i = 0; i < 200; ++i)
    m.events.push_back("2024-03-05T14:03:09Z  line " + std::to_string(i));
  grid g = frame(120, 18);
  EXPECT_EQ(row(g, 4), " Recent events   /   e export   l close");
  EXPECT_EQ(g.at(1, 4), (cell{U'R', p::info, p::background, false}));
  // The pane uses the space of both the table and the detail pane. At height 18 that is rows 5 to
  // 14, so the ten newest of the 200 lines are shown, from 199 down to 190.
  for (int r = 0; r < 10; ++r)
    EXPECT_EQ(row(g, 5 + r), " 2024-03-05T14:03:09Z  line " + std::to_string(199 - r));
  EXPECT_EQ(g.at(1, 5), (cell{U'2', p::bright, p::background, false}));
  EXPECT_EQ(row(g, 15), " Listening for local neighbours");
}

TEST_F(screen_test, events_pane_with_few_lines_leaves_the_rest_empty) {
  add("10.0.0.1");
  m.logs = true;
  // The long line is last and therefore newest, so it is drawn on top. It is cut after 119
  // characters and does not wrap, or "second" would not be on the next row.
  m.events = {"first", "second", std::string(200, 'x')};
  grid g = frame(120, 24);
  EXPECT_EQ(g.row_text(5), " " + std::string(119, 'x'));
  EXPECT_EQ(row(g, 6), " second");
  EXPECT_EQ(row(g, 7), " first");
  for (int y = 8; y <= 20; ++y)
    EXPECT_TRUE(blank(g, y)) << y;
}

TEST_F(screen_test, help_pane_fits_the_smallest_layout_and_wins_over_events) {
  add("10.0.0.1");
  m.help = true;
  m.logs = true;
  m.events = {"an event"};
  // The smallest height for a wide screen leaves rows 4 to 14 above the status line, exactly the
  // eleven help lines. Another line in this list would have no row here.
  grid g = frame(120, 18);
  const std::string lines[] = {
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
  };
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row(g, 4 + i), " " + lines[i]);
    // The expected cell borrows the character from the grid itself, so this checks the style
    // alone. The text was compared on the line before.
    EXPECT_EQ(g.at(1, 4 + i), (cell{g.at(1, 4 + i).ch, p::info, p::background, false}));
  }
  EXPECT_EQ(row(g, 15), " Listening for local neighbours");
  // The show's keys follow the others where the screen has room for them.
  g = frame(120, 24);
  EXPECT_EQ(row(g, 15),
            " a  Expected (Missing if never seen)    g  Group view    x  Export show here");
}

TEST_F(screen_test, the_show_labels_groups_and_names_the_missing) {
  device& stagebox = add(ip(1), health::missing);
  stagebox.Name = "sb-l.lan";
  stagebox.Label = "Stagebox-L";
  stagebox.Group = "Audio";
  add(ip(2)).Name = "cam.lan";
  m.selected = ip(1);
  grid g = frame(120, 24);
  // A missing device counts as an alert. Here the word comes before the address, while the title
  // puts it at the end. The Label is shown in place of the Name, in the table as well.
  EXPECT_EQ(row(g, 2), " 1 alert   Missing 10.0.0.1 Stagebox-L    |    1 OK   0 unconfirmed");
  EXPECT_EQ(cells(g, 20, 5, 10), "Stagebox-L");
  EXPECT_EQ(g.at(20, 5).fg, p::bad);
  EXPECT_EQ(cells(g, 20, 6, 7), "cam.lan");
  EXPECT_EQ(title_text(m), "Quorvel: 1 alert: 10.0.0.1 Stagebox-L Missing");
  m.View = "Audio";
  g = frame(120, 24);
  EXPECT_EQ(row(g, 3), " View  All   /   Group  Audio   /   Sort  IP   /   1 visible");
  m.View = std::string(k_no_group);
  g = frame(120, 24);
  EXPECT_EQ(row(g, 3), " View  All   /   Group  No group   /   Sort  IP   /   1 visible");
}

}  // namespace
}  // namespace quorvel
