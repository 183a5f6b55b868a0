#include "clock.hpp"

#include <chrono>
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

local split(stamp t) {
  local_time zoned = to_local(t.seconds.time_since_epoch().count());
  return {zoned.fields, long(t.fraction.count()), zoned.offset};
}

// The civil fields of a time in UTC, for any year.
std::tm utc_fields(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  std::tm tm{};
  tm.tm_year = int(date.year()) - 1900;
  tm.tm_mon = int(unsigned(date.month())) - 1;
  tm.tm_mday = int(unsigned(date.day()));
  tm.tm_hour = int(time.hours().count());
  tm.tm_min = int(time.minutes().count());
  tm.tm_sec = int(time.seconds().count());
  return tm;
}

// The fields of the RFC 3339 text of a time: the local ones, unless their year needs other than
// four digits or the zone's offset has seconds (local mean time, before standard time), which
// the text cannot carry. UTC says every time the reader takes exactly.
local rfc3339_fields(stamp t) {
  local l = split(t);
  const int year = l.tm.tm_year + 1900;
  if (year >= 1 && year <= 9999 && l.offset % 60 == 0) return l;
  return {utc_fields(t.seconds), l.nanos, 0};
}

std::string zone(long offset) {
  if (offset == 0) return "Z";
  char buf[32];
  long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

std::string date_time(const std::tm& tm) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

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
constexpr long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string rfc3339_seconds(wall_time t) {
  local l = rfc3339_fields(t);
  return date_time(l.tm) + zone(l.offset);
}

std::string rfc3339_nanos(stamp t) {
  local l = rfc3339_fields(t);
  std::string s = date_time(l.tm);
  if (l.nanos) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", l.nanos);
    std::string f = buf;
    while (f.back() == '0')
      f.pop_back();
    s += f;
  }
  return s + zone(l.offset);
}

std::optional<stamp> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int k_month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > k_month_days[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t at = 19;
  long long nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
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
  long long secs = days_from_civil(y, mo, d) * 86400LL + h * 3600LL + mi * 60LL + se - offset;
  // The years 0001 to 9999 in UTC, each of whose times can be written back: in UTC where the
  // local form would need another year.
  constexpr long long k_first = days_from_civil(1, 1, 1) * 86400LL;
  constexpr long long k_end = days_from_civil(10000, 1, 1) * 86400LL;
  if (secs < k_first || secs >= k_end) return std::nullopt;
  return stamp(std::chrono::sys_seconds(std::chrono::seconds(secs)),
               std::chrono::nanoseconds(nanos));
}

std::string clock_text(wall_time t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d %s %04d %02d:%02d:%02d", k_days[tm.tm_wday], tm.tm_mday,
                k_months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string first_seen_text(stamp t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string detail_time_text(stamp t) {
  std::tm tm = split(t).tm;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d:%02d", tm.tm_mday, k_months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace quorvel
