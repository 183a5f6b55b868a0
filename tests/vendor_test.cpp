#include "vendor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {

extern const std::string_view k_oui_text;

namespace {

struct vendor_case {
  const char* what;
  std::string mac;
  std::string expected;
};

TEST(vendor, names_the_manufacturer_from_the_built_in_list) {
  const vendor_case cases[] = {
      {"empty, MAC not known yet", "", "Unknown"},
      {"fewer than six digits", "00:00:0", "Unknown"},
      {"upper case with colons", "00:1B:63:84:45:E6", "Apple, Inc."},
      {"lower case with colons, as the neighbour table gives it", "00:00:0c:12:34:56",
       "Cisco Systems, Inc"},
      {"no separators", "3c5ab4001122", "Google, Inc."},
      {"only six digits", "F4F5D8", "Google, Inc."},
      {"name starting in lower case", "00:01:11:aa:bb:cc", "iDigm Inc."},
      {"listed key, locally administered, upper case", "02:60:8C:00:00:01", "Private MAC"},
      {"listed key, locally administered, lower case", "aa:00:04:00:00:01", "Private MAC"},
      {"dashes are kept, so no key matches", "00-00-0C-12-34-56", "Unknown"},
      {"dashes with the locally administered bit", "0e-00-0c-12-34-56", "Private MAC"},
      {"unlisted prefix", "00:FF:FE:00:00:01", "Unknown"},
      {"unlisted prefix, lower case", "1c:ff:ff:00:00:01", "Unknown"},
      // An organisation registered as "Private" is a real entry, unlike a local address.
      {"organisation registered as Private", "00:01:01:00:00:01", "Private"},
      // The test reads characters, not bytes: the second character here is "2".
      {"non-ASCII first character",
       "\u00E9"
       "2:00:00:00:00",
       "Private MAC"},
      {"non-ASCII character among the six", "00:00:\u00E9c:12:34", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vendor(c.mac), c.expected);
  }
}

TEST(vendor, second_digit_with_bit_value_2_marks_a_local_address) {
  for (char digit : std::string_view("2367ABEFabef")) {
    SCOPED_TRACE(digit);
    EXPECT_EQ(vendor(std::string("0") + digit + ":1b:63:84:45:e6"), "Private MAC");
  }
  for (char digit : std::string_view("014589CDcd")) {
    SCOPED_TRACE(digit);
    EXPECT_NE(vendor(std::string("0") + digit + ":1b:63:84:45:e6"), "Private MAC");
  }
}

TEST(vendor, table_takes_the_last_line_of_a_key_and_cuts_lines_as_written) {
  const oui_table table(
      "00000A\tFirst Name\r\n"
      "00000B\tOnly Line\r\n"
      "00000A\tSecond Name\r\n"
      "00000C\tNo Carriage Return\n"
      "00000D\tTab\tInside\r\n"
      "00000E\t\r\n"
      "000010\tListed\r\n"
      "000010\t\r\n"
      "000011\r\n"
      "000012\tLast Line Without End");
  const vendor_case cases[] = {
      {"repeated key", "00:00:0A:00:00:00", "Second Name"},
      {"single line", "00:00:0B:00:00:00", "Only Line"},
      {"line ending in LF only", "00:00:0C:00:00:00", "No Carriage Return"},
      {"cut at the first TAB only", "00:00:0D:00:00:00", "Tab\tInside"},
      {"empty name", "00:00:0E:00:00:00", "Unknown"},
      // The later, empty line replaces the earlier name.
      {"repeated key, last one empty", "00:00:10:00:00:00", "Unknown"},
      {"line without TAB", "00:00:11:00:00:00", "Unknown"},
      {"text without final line end", "00:00:12:00:00:00", "Last Line Without End"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(table.vendor(c.mac), c.expected);
  }
}

TEST(vendor, built_in_list_is_in_line_form) {
  ASSERT_TRUE(k_oui_text.ends_with("\r\n"));
  size_t start = 0;
  while (start < k_oui_text.size()) {
    const size_t end = k_oui_text.find("\r\n", start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = k_oui_text.substr(start, end - start);
    SCOPED_TRACE(std::string(line));
    ASSERT_GE(line.size(), 9u);
    EXPECT_EQ(line.find_first_not_of("0123456789ABCDEF"), 6u);
    EXPECT_EQ(line[6], '\t');
    const std::string_view name = line.substr(7);
    EXPECT_LE(name.size(), 93u);
    EXPECT_FALSE(name.starts_with(' ') || name.ends_with(' '));
    for (char c : name) {
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
    }
    start = end + 2;
  }
}

}  // namespace
}  // namespace quorvel
