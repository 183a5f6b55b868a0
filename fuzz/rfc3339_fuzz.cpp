// RFC 3339 times as the inventory and the update manifest carry them: any text must read
// without faults, and a time that reads must come back the same from the text the program
// writes for it (whole seconds and with its fraction).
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
  // Only years the texts can hold (four digits) are compared.
  using namespace std::chrono;
  const auto day = floor<days>(*t);
  const int year = int(year_month_day(day).year());
  if (year < 2 || year > 9998) return 0;
  auto again = parse_rfc3339(rfc3339_nanos(*t));
  require(again && *again == *t);
  auto seconds = parse_rfc3339(rfc3339_seconds(*t));
  require(seconds && *seconds == floor<std::chrono::seconds>(*t));
  return 0;
}
