/*
 * Turns wall-clock times into local text and reads RFC 3339 text back into a `wall_time`. The
 * writers go through `split`, which divides a time into calendar fields, nanoseconds and UTC
 * offset; the two RFC 3339 writers print that offset, the three display texts leave it out. The
 * parser does its own calendar arithmetic and asks for no local time zone, because the text
 * carries its offset. Text that is malformed or out of range gives no value.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>

#include "platform/local_time.hpp"

namespace quorvel {

namespace {

constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct local {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

local split(wall_time t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -0.25 s splits
  // into -1 s and 750,000,000 ns.
  auto secs = floor<seconds>(since);
  local l;
  l.nanos = long(duration_cast<nanoseconds>(since - secs).count());
  local_time zoned = to_local(secs.count());
  l.tm = zoned.fields;
  l.offset = zoned.offset;
  return l;
}

std::string zone(long offset) {
  if (offset == 0) return "Z";
  char buf[32];
  long a = offset < 0 ? -offset : offset;
  // The sign is printed by itself so that the divisions work on a positive number: -12600 gives
  // "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

std::string date_time(const std::tm& tm) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads exactly `n` decimal digits at `at`, with its own bounds check. On failure `out` may be
// unset or hold a partial number, so callers use it after success only.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306, and
  // the result is 0.
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string rfc3339_seconds(wall_time t) {
  local l = split(t);
  return date_time(l.tm) + zone(l.offset);
}

std::string rfc3339_nanos(wall_time t) {
  local l = split(t);
  std::string s = date_time(l.tm);
  if (l.nanos) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", l.nanos);
    std::string f = buf;
    // A nonzero fraction guarantees a digit to stop at: ".120000000" becomes ".12".
    while (f.back() == '0')
      f.pop_back();
    s += f;
  }
  return s + zone(l.offset);
}

std::optional<wall_time> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the fixed positions are indexed: 19 characters of date and time,
  // then at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int k_month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes the table. February's 29 there is narrowed by `leap`,
  // so 1900-02-29 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > k_month_days[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t at = 19;
  long long nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    // Digits after the ninth are accepted but dropped, not rounded. Shorter fractions are scaled
    // up below: ".5" gives 5, then 500,000,000.
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n)
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n)
      nanos *= 10;
  }
  long offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00 at +02:00 has offset 7200 and becomes 10:00.
  long long secs = days_from_civil(y, mo, d) * 86400LL + h * 3600LL + mi * 60LL + se - offset;
  using namespace std::chrono;
  // The clock's duration holds only a few centuries around 1970 (nanoseconds in 64 bits);
  // a time outside that span cannot be represented and is refused rather than wrapped.
  constexpr long long k_limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (secs > k_limit || secs < -k_limit) return std::nullopt;
  return wall_time(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string clock_text(wall_time t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d %s %04d %02d:%02d:%02d", k_days[tm.tm_wday], tm.tm_mday,
                k_months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Seconds are cut off, not rounded: 12:34:59 shows as 12:34.
std::string first_seen_text(wall_time t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string detail_time_text(wall_time t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d:%02d", tm.tm_mday, k_months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace quorvel
