#include "core/vendor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>

// Every allocation of this test program is counted.
namespace {
std::atomic<std::size_t> allocations{0};
}

// None of them inlined: where GCC sees malloc() or free() in place of the operators, it warns of
// a mismatch between the two.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorvel {

// The table tools/gen-oui made at build time from tests/fixtures/oui_rules.txt: a small list
// of awkward lines, not in key order, one or two for each case below.
extern const oui_table k_oui_fixture;

namespace {

struct vendor_case {
  const char* what;
  std::string mac;
  std::string expected;
};

// First in this file, so that it makes the first lookups of the process, also where all tests
// run in one process: the table is constant data, built before the program runs.
TEST(vendor, looks_up_without_allocating) {
  const std::string_view macs[] = {"00:1b:63:84:45:e6", "3c5ab4001122",      "",
                                   "02:60:8c:00:00:01", "00-00-0C-12-34-56", "00:ff:fe:00:00:01"};
  const std::size_t before = allocations;
  std::size_t named = 0;
  for (std::string_view mac : macs) {
    named += vendor(mac) != "Unknown" && vendor(mac) != "Private MAC";
  }
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_EQ(named, 2u);
}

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
      // Only the CR of the line end goes.
      {"CR inside the name", "00:00:0f:00:00:00", "Carriage\rReturn Inside"},
      {"CR CR LF", "00:00:13:00:00:00", "Two Carriage Returns\r"},
      {"key of five digits", "00:00:1", "Unknown"},
      {"key of seven digits is not cut to six", "00:00:14:00:00:00", "Unknown"},
      // Lookups upper-case their text, so a lower-case key is never found.
      {"lower-case key", "00:00:1a:00:00:00", "Unknown"},
      {"lower-case key, upper-case lookup", "00:00:1A:00:00:00", "Unknown"},
      {"key with a colon is not the key without it", "00:00:15:00:00:00", "Unknown"},
      {"key with a non-ASCII character", "00:\u00e9:16:00:00", "Unknown"},
      {"non-ASCII name", "00:00:1c:00:00:00", "Caf\u00e9 \u00dcn\u00efcode"},
      {"spaces around the name", "00:00:1D:00:00:00", "  Spaces Kept  "},
      {"listed, locally administered", "02:60:8c:00:00:00", "Private MAC"},
      {"last key of a bucket", "00:0F:FF:00:00:00", "Last Of A Bucket"},
      {"first key of the next bucket", "00:10:00:00:00:00", "First Of A Bucket"},
      {"between the bucket edges", "00:0F:FE:00:00:00", "Unknown"},
      {"after the first key of a bucket", "00:10:01:00:00:00", "Unknown"},
      {"lowest key", "00:00:00:00:00:00", "Lowest Key"},
      {"highest key", "FD:FF:FF:FF:FF:FF", "Highest Key"},
      {"below the highest key", "FD:FF:FE:00:00:00", "Unknown"},
      {"one name for two keys", "00:00:1E:00:00:00", "Shared Name"},
      {"one name for two keys, the other", "00:00:1F:00:00:00", "Shared Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(k_oui_fixture.vendor(c.mac), c.expected);
  }
}

std::string built_in_list() {
  std::ifstream in(QUORVEL_SOURCE "/data/oui.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(vendor, built_in_list_is_in_line_form) {
  const std::string text = built_in_list();
  ASSERT_TRUE(text.ends_with("\r\n"));
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = std::string_view(text).substr(start, end - start);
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

std::string mac_of(std::uint32_t prefix) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:00:00:01", prefix >> 16, (prefix >> 8) & 0xFF,
                prefix & 0xFF);
  return text;
}

// The list in line form, as a map from key to the name of its last line.
std::map<std::uint32_t, std::string> entries_of(const std::string& text) {
  std::map<std::uint32_t, std::string> entries;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    entries[std::uint32_t(std::stoul(line.substr(0, 6), nullptr, 16))] = line.substr(7);
    start = end + 2;
  }
  return entries;
}

// Every key of the list, the keys on either side of it and both ends of every bucket, against
// the list read line by line.
TEST(vendor, built_in_table_answers_as_the_list_reads) {
  const auto entries = entries_of(built_in_list());
  ASSERT_GT(entries.size(), 30000u);
  std::set<std::uint32_t> prefixes;
  for (const auto& [key, name] : entries) {
    prefixes.insert({key, (key - 1) & 0xFFFFFF, (key + 1) & 0xFFFFFF});
  }
  for (std::uint32_t bucket = 0; bucket < k_oui_buckets; ++bucket) {
    prefixes.insert({bucket << k_oui_bucket_bits, (bucket << k_oui_bucket_bits) | 0xFFF});
  }
  size_t named = 0;
  for (std::uint32_t prefix : prefixes) {
    const auto found = entries.find(prefix);
    const bool local = prefix & 0x020000;
    const std::string expected = local                    ? "Private MAC"
                                 : found == entries.end() ? "Unknown"
                                                          : found->second;
    named += !local && found != entries.end();
    if (vendor(mac_of(prefix)) != expected) {
      ADD_FAILURE() << mac_of(prefix) << ": " << vendor(mac_of(prefix)) << ", not " << expected;
    }
  }
  EXPECT_GT(named, 30000u);
}

}  // namespace
}  // namespace quorvel
