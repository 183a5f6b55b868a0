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

TEST(parse_rfc3339, table) {
  struct entry {
    const char* text;
    std::optional<wall_time> want;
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
      // Outside the few centuries the clock can hold: refused instead of wrapping around.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorvel
