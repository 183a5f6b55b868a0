/*
 * Tests writing and reading RFC 3339 times, with whole seconds or nanoseconds, in local zones and
 * in UTC, for years 0001 to 9999. Tables pair a time with its text, and the nanosecond texts are
 * also parsed back and must give the same time. Tests that write text use a fixture that sets the
 * process's time zone and puts the former one back afterwards. Parsing has its own table and needs
 * no zone, because the text carries its offset.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/environment.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05T13:03:09Z plus `fraction`.
wall_time at(nanoseconds fraction = 0ns) {
  // The sum counts nanoseconds, and a system clock with coarser ticks would not accept it without
  // the explicit cast.
  return time_point_cast<system_clock::duration>(sys_days{year{2024} / 3 / 5} + 13h + 3min + 9s +
                                                 fraction);
}

// Sets the local zone for one test (POSIX zone rules, no zone database needed).
class local_zone : public ::testing::Test {
 protected:
  // old_ is empty when TZ was not set before the test, and a null pointer then says so; an empty
  // string would be a value of its own.
  void TearDown() override { test::set_zone(old_ ? old_->c_str() : nullptr); }
  void zone(const char* rule) {
    // Only the first call saves TZ. The tables call zone() for each row, and a later save would
    // keep a rule set by the test itself. The value is copied because changing the environment may
    // invalidate the pointer that getenv returned.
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
  // POSIX rules count hours west of UTC as positive, so CET-1 is written as +01:00 and NST3:30 as
  // -03:30. Trailing zeros of the fraction are dropped: 250 ms gives .25, and a zero fraction has
  // no point at all.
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
    // The fraction is cut off, not rounded: 999999999 ns still gives second 09.
    EXPECT_EQ(rfc3339_seconds(at(c.fraction)), c.seconds);
    EXPECT_EQ(rfc3339_nanos(at(c.fraction)), c.nanos);
    EXPECT_EQ(parse_rfc3339(c.nanos), at(c.fraction));
  }
}

TEST_F(local_zone, before_1970) {
  zone("UTC0");
  // Half a second before the epoch must be split by rounding down, into second -1 (23:59:59) and a
  // fraction of .5. Rounding toward zero would give second 0 and a negative fraction.
  wall_time before = wall_time{} - 500ms;
  EXPECT_EQ(rfc3339_nanos(before), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), before);
}

// A time of any year, UTC.
stamp civil(year_month_day date, seconds time = 0s, nanoseconds fraction = 0ns) {
  // Whole seconds and the fraction are handed over apart, so the range is not bound to that of a
  // 64-bit count of nanoseconds.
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
  // With ABC-11 the last second of 9999 would fall in year 10000, and with NST3:30 01:00 on the
  // first day of year 1 would be 21:30 in year 0, so both are written in UTC. At 04:00 the same
  // zone reaches 00:30 of year 1 and keeps its offset.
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
  // The seconds form falls back to UTC as well, here for a modern date, because the offset of 53
  // min 28 s does not fit hh:mm.
  EXPECT_EQ(rfc3339_seconds(at(250ms)), "2024-03-05T13:03:09Z");
}

TEST(parse_rfc3339, table) {
  struct entry {
    const char* text;
    std::optional<stamp> want;
  };
  // Offsets are taken off before comparing: 14:03:09+01:00 and 09:33:09-03:30 are both 13:03:09Z.
  // The year is checked after that step, so 0001-01-01T01:00:00+01:00 is accepted, while
  // 9999-12-31T23:59:59-01:00, which is 00:59:59 in year 10000, is refused. Bad dates, second 60,
  // missing digits and leftover characters give no value; 2000 is a leap year and 1900 is not.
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

}  // namespace
}  // namespace quorvel
