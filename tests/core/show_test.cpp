/*
 * Checks the show file in both directions and the watch for two devices that take turns on one
 * address. read_show() turns CSV text into rows or stops with one error that names file, line and
 * column; the file name it is given serves that message. write_show() produces text that
 * read_show() must turn back into the same rows. conflict_watch is separate from the file: it is
 * fed sightings of address and MAC in order of time, and its answer depends on the earlier ones.
 */
#include <gtest/gtest.h>

#include "core/show.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

show_row row(std::string ip, std::string mac, std::string label, std::string group, bool vip,
             bool expected) {
  // The line is 0 here while rows that were read carry their real line, so these comparisons need
  // show_row equality to leave the line out.
  return {std::move(ip), std::move(mac), std::move(label), std::move(group), vip, expected, 0};
}

TEST(show, reads_rows) {
  struct case_ {
    const char* name;
    std::string text;
    std::vector<show_row> rows;
  };
  // Columns are found by the header's names, in any order and letter case, and unknown ones are
  // ignored. Spaces around an unquoted field are dropped, those inside quotes stay. For yes or no,
  // "yes", "TRUE", "1" and "x" all read as yes and an empty field as no. A row shorter than the
  // header is filled up with empty fields. MACs come out in lower case with colons and two digits:
  // 0-1b-63-a-1-5 becomes 00:1b:63:0a:01:05.
  const case_ cases[] = {
      {"plain",
       "ip,mac,label,group,vip,expected\n192.168.1.40,00:1B:63:00:01:05,Stagebox-L,Audio,no,yes\n",
       {row("192.168.1.40", "00:1b:63:00:01:05", "Stagebox-L", "Audio", false, true)}},
      {"crlf and no final line end",
       "ip,label\r\n192.168.1.2,A\r\n192.168.1.3,B",
       {row("192.168.1.2", "", "A", "", false, false),
        row("192.168.1.3", "", "B", "", false, false)}},
      {"byte order mark",
       "\xEF\xBB\xBFip,label\n192.168.1.2,A\n",
       {row("192.168.1.2", "", "A", "", false, false)}},
      {"columns in another order, any case, unknown ignored",
       "Expected,Notes,LABEL,Ip\nx,\"call Sam, FOH\",Desk,192.168.1.9\n",
       {row("192.168.1.9", "", "Desk", "", false, true)}},
      {"missing fields read as empty",
       "ip,mac,label,group\n192.168.1.2\n",
       {row("192.168.1.2", "", "", "", false, false)}},
      {"quoted comma and doubled quote",
       "ip,label,group\n192.168.1.2,\"Cam \"\"A\"\", left\",\"Vid,eo\"\n",
       {row("192.168.1.2", "", "Cam \"A\", left", "Vid,eo", false, false)}},
      {"spaces around fields and quotes",
       "ip , label\n 192.168.1.2 ,  \" Desk \"  \n",
       {row("192.168.1.2", "", " Desk ", "", false, false)}},
      {"blank lines skipped",
       "\nip,vip\n\n192.168.1.2,TRUE\r\n\r\n192.168.1.3,1\n\n",
       {row("192.168.1.2", "", "", "", true, false), row("192.168.1.3", "", "", "", true, false)}},
      {"dash MAC and single digits",
       "ip,mac\n192.168.1.2,0-1b-63-a-1-5\n",
       {row("192.168.1.2", "00:1b:63:0a:01:05", "", "", false, false)}},
      {"UTF-8 label",
       "ip,label\n192.168.1.2,Bühne \xe2\x80\x93 links\n",
       {row("192.168.1.2", "", "Bühne \xe2\x80\x93 links", "", false, false)}},
      {"header only", "ip,mac,label,group,vip,expected\r\n", {}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_show(c.text, "show.csv");
    // The text after << is evaluated only when the assertion fails, so error() is not read from a
    // good result.
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST(show, rows_keep_the_line_they_start_on) {
  auto rows = read_show("ip,notes\n192.168.1.2,\"two\r\nlines\"\n\n192.168.1.3,x\n", "f");
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].line, 2);
  EXPECT_EQ((*rows)[1].line, 5);
}

TEST(show, refusals_name_file_line_and_column) {
  struct case_ {
    const char* name;
    std::string text;
    const char* error;
  };
  // A repeated address is reported at its second use and names the line of the first. "No group"
  // is refused in any letter case because a view already has that name. The bytes c2 9b are one
  // control character in UTF-8; the literal is split after them because the following b would
  // otherwise be read as part of the hex escape.
  const case_ cases[] = {
      {"empty file", "", "show file ./s.csv, line 1, column 1: no header line"},
      {"no ip column", "mac,label\n", "show file ./s.csv, line 1, column 1: no ip column"},
      {"column twice", "ip,label,Label\n",
       "show file ./s.csv, line 1, column 3: column label named twice"},
      {"bad address", "ip,label\n192.168.1.2,a\n192.168.1.256,b\n",
       "show file ./s.csv, line 3, column 1: not an IPv4 address"},
      {"address with leading zero", "label,ip\na,192.168.1.02\n",
       "show file ./s.csv, line 2, column 2: not an IPv4 address"},
      {"no address", "ip,label\n,Desk\n", "show file ./s.csv, line 2, column 1: no address"},
      {"ip column missing from the row", "label,group,ip\nDesk,Audio\n",
       "show file ./s.csv, line 2, column 3: no address"},
      {"five octets", "ip,mac\n192.168.1.2,00:1b:63:00:01\n",
       "show file ./s.csv, line 2, column 2: MAC is not six octets"},
      {"seven octets", "ip,mac\n192.168.1.2,00:1b:63:00:01:05:07\n",
       "show file ./s.csv, line 2, column 2: MAC is not six octets"},
      {"octet too wide", "ip,mac\n192.168.1.2,00:1b:63:00:01:105\n",
       "show file ./s.csv, line 2, column 2: MAC is not six octets"},
      {"tab in label", "ip,label\n192.168.1.2,a\tb\n",
       "show file ./s.csv, line 2, column 2: label holds a control character"},
      {"line break in group", "ip,label,group\n192.168.1.2,a,\"Au\ndio\"\n",
       "show file ./s.csv, line 2, column 3: group holds a control character"},
      {"group named as the view of no group", "ip,group\n192.168.1.2,no GROUP\n",
       "show file ./s.csv, line 2, column 2: \"No group\" is the view of the devices without a "
       "group"},
      {"C1 control in label",
       "ip,label\n192.168.1.2,a\xc2\x9b"
       "b\n",
       "show file ./s.csv, line 2, column 2: label holds a control character"},
      {"not UTF-8", "ip,label\n192.168.1.2,\xff\n",
       "show file ./s.csv, line 2, column 2: not UTF-8"},
      {"bad yes or no", "ip,vip,expected\n192.168.1.2,yes,maybe\n",
       "show file ./s.csv, line 2, column 3: expected is not yes or no"},
      {"quote inside field", "ip,label\n192.168.1.2,a\"b\n",
       "show file ./s.csv, line 2, column 2: quote inside a field"},
      {"text after closing quote", "ip,label\n192.168.1.2,\"a\"b\n",
       "show file ./s.csv, line 2, column 2: text after a closing quote"},
      {"quote not closed", "ip,label\n192.168.1.2,ok\n192.168.1.3,\"open\n\nmore\n",
       "show file ./s.csv, line 3, column 2: quote not closed"},
      {"address twice", "ip\n192.168.1.2\n192.168.1.3\n192.168.1.2\n",
       "show file ./s.csv, line 4, column 1: 192.168.1.2 also on line 2"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_show(c.text, "./s.csv");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text, c.error);
  }
}

TEST(show, row_limit) {
  std::string text = "ip\r\n";
  for (std::size_t i = 0; i < k_show_rows; ++i)
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1\r\n";
  auto full = read_show(text, "s.csv");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->size(), k_show_rows);
  text += "\r\n172.16.0.1\r\n";
  auto over = read_show(text, "s.csv");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "show file s.csv, line 4099, column 1: more than 4096 rows");
}

TEST(show, writes_and_reads_back) {
  const std::vector<show_row> rows = {
      row("192.168.1.10", "00:1b:63:00:01:05", "Stagebox-L", "Audio", true, true),
      row("192.168.1.2", "", "Cam \"A\", left", " Video ", false, false),
      row("192.168.1.3", "", "", "", false, true),
  };
  std::string text = write_show(rows);
  // Rows are written in the order given, not sorted: .10 stays before .2. A field is quoted when
  // it holds a comma or a quote, and also when it has spaces at its ends, as " Video " would lose
  // them when read back unquoted.
  EXPECT_EQ(text,
            "ip,mac,label,group,vip,expected\r\n"
            "192.168.1.10,00:1b:63:00:01:05,Stagebox-L,Audio,yes,yes\r\n"
            "192.168.1.2,,\"Cam \"\"A\"\", left\",\" Video \",no,no\r\n"
            "192.168.1.3,,,,no,yes\r\n");
  auto back = read_show(text, "s.csv");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, rows);
}

// A conflict is the return of the MAC that was replaced last, at the same address and within ten
// minutes. One change alone is just a swap of devices. With A, B, C, A the one replaced last is B,
// so the return of A does not count.
TEST(conflict_watch, alternating_macs) {
  const steady_time t0{1000s};
  const std::string a = "00:1b:63:00:00:0a", b = "00:0e:58:00:00:0b", c = "00:0e:58:00:00:0c";
  const std::string ip = "192.168.1.10", x = "192.168.1.11", y = "192.168.1.12";
  struct sighting {
    std::chrono::seconds at;
    std::string ip, mac;
    bool conflict;
  };
  struct case_ {
    const char* name;
    std::vector<sighting> seen;
  };
  // Both limits include the 600th second. B replaces A at 5, so A at 605 is a conflict and at 606
  // no longer. After a report at 10 the next ones are held back: at 609 only 599 seconds have
  // passed, at 610 it is 600 and the conflict is reported again. Ignored sightings change nothing:
  // had one of the B spellings at 1 and 2 counted, A at 4 would already be a conflict.
  const case_ cases[] = {
      {"one MAC stays", {{0s, ip, a, false}, {5s, ip, a, false}, {600s, ip, a, false}}},
      {"a swap is no conflict", {{0s, ip, a, false}, {5s, ip, b, false}, {10s, ip, b, false}}},
      {"A, B, A within ten minutes", {{0s, ip, a, false}, {5s, ip, b, false}, {605s, ip, a, true}}},
      {"A, B, A after more than ten minutes",
       {{0s, ip, a, false}, {5s, ip, b, false}, {606s, ip, a, false}}},
      {"A, B, C, A is no return of the replaced one",
       {{0s, ip, a, false}, {5s, ip, b, false}, {10s, ip, c, false}, {15s, ip, a, false}}},
      {"reported once per ten minutes",
       {{0s, ip, a, false},
        {5s, ip, b, false},
        {10s, ip, a, true},
        {15s, ip, b, false},
        {20s, ip, a, false},
        {609s, ip, b, false},
        {610s, ip, a, true}}},
      {"addresses apart",
       {{0s, x, a, false},
        {0s, y, b, false},
        {5s, x, b, false},
        {5s, y, a, false},
        {10s, x, a, true},
        {10s, y, b, true}}},
      {"an empty MAC is not a sighting",
       {{0s, ip, a, false},
        {1s, ip, "", false},
        {2s, ip, b, false},
        {3s, ip, "", false},
        {4s, ip, a, true}}},
      {"only an address with a MAC in the table's form is a sighting",
       {{0s, ip, a, false},
        {1s, ip, "00:0E:58:00:00:0B", false},
        {2s, ip, "00-0e-58-00-00-0b", false},
        {3s, "host", b, false},
        {4s, ip, a, false},
        {5s, ip, b, false},
        {6s, ip, a, true}}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, as it remembers earlier sightings and reports.
    conflict_watch watch;
    std::string last_ip, last_mac;
    for (const sighting& s : c.seen) {
      // Adds the second of the sighting to the trace, since a case has several.
      SCOPED_TRACE(s.at.count());
      auto found = watch.seen(s.ip, s.mac, t0 + s.at);
      EXPECT_EQ(found.has_value(), s.conflict);
      if (found) {
        EXPECT_EQ(found->first, s.mac);
        // The pair holds the MAC just seen and then the other one. Conflicts in the table are
        // between a and b only, so the other follows from s.mac; a row with a conflict that
        // involves c would need its own expected value.
        EXPECT_EQ(found->second, s.mac == a ? b : a);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
