// RFC 3339 times as the inventory and the update manifest carry them: any text must read
// without faults, and a time that reads must come back the same from the text the program
// writes for it (with its fraction, and in whole seconds where a wall time can hold it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using fuzz::require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto t = parse_rfc3339(input);
  if (!t) return 0;
  auto again = parse_rfc3339(rfc3339_nanos(*t));
  require(again && *again == *t);
  // Whole seconds are written from a wall time, which holds the years 1678 to 2261.
  using namespace std::chrono;
  const int year = int(year_month_day(floor<days>(t->seconds)).year());
  if (year < 1678 || year > 2261) return 0;
  auto seconds = parse_rfc3339(rfc3339_seconds(wall_time(t->seconds)));
  require(seconds && *seconds == stamp(t->seconds, nanoseconds(0)));
  return 0;
}
