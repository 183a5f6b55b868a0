#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/local_time.hpp"

namespace quorvel {

namespace {

// The span the C runtime's 64-bit time functions accept: 1970 to the end of 3000. They also
// refuse a time whose local fields fall outside, as the first hours do west of UTC and the last
// ones east of it: the span starts a day in and ends a day early.
constexpr std::int64_t k_first = 86400;
constexpr std::int64_t k_last = 32535215999 - 86400;

// The civil fields of `seconds` since the epoch in a zone without offset (proleptic Gregorian,
// any year), the inverse of the days-from-civil count.
std::tm civil(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  std::tm tm{};
  tm.tm_hour = int(rest / 3600);
  tm.tm_min = int(rest / 60 % 60);
  tm.tm_sec = int(rest % 60);
  tm.tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = int(doy - (153 * mp + 2) / 5 + 1);
  int month = int(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2);
  tm.tm_year = int(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  static constexpr int k_before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  tm.tm_yday = k_before[tm.tm_mon] + day - 1 + (leap && month > 2);
  return tm;
}

}  // namespace

// A zone name (Europe/Berlin, :America/New_York, Etc/UTC) has a slash or starts with a colon;
// the runtime's own form never does.
void settle_time_zone() {
  const char* tz = std::getenv("TZ");
  std::string_view text = tz ? tz : "";
  if (text.find('/') != std::string_view::npos || text.starts_with(':')) {
    ::_putenv_s("TZ", "");
    ::_tzset();
  }
}

// The C runtime's zone: the TZ variable when it is set, else the system's time zone settings.
// The offset is how far the local fields are ahead of UTC; outside the runtime's span the
// offset of its nearest end applies.
local_time to_local(std::int64_t seconds) {
  __time64_t t = std::clamp(seconds, k_first, k_last);
  std::tm fields{};
  local_time l;
  if (::_localtime64_s(&fields, &t) == 0) {
    std::tm copy = fields;
    l.offset = long(::_mkgmtime64(&copy) - t);
  }
  l.fields = civil(seconds + l.offset);
  l.fields.tm_isdst = fields.tm_isdst;
  return l;
}

}  // namespace quorvel
