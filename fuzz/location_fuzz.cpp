// Location replies and -location texts: the reader and the coordinate parser must agree with
// independent checks (strtod for the numbers, the first comma for the split).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/weather.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every accepted number is a plain decimal that strtod reads, wholly, to the same value.
void check_number(std::string_view part, double value) {
  check(!part.empty() && part.find_first_of(" \t\n\r\f\v,") == std::string_view::npos);
  std::string text(part);
  char* end = nullptr;
  double expected = std::strtod(text.c_str(), &end);
  check(end == text.c_str() + text.size());
  check(value == expected || (value != value && expected != expected));
}

void check_coordinates(std::string_view text) {
  auto at = quorvel::coordinates(text);
  if (!at) return;
  auto comma = text.find(',');
  check(comma != std::string_view::npos);
  check_number(text.substr(0, comma), at->first);
  check_number(text.substr(comma + 1), at->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_coordinates(text);
  if (auto reply = quorvel::read_location(text))
    check_coordinates(reply->Latitude + "," + reply->Longitude);
  return 0;
}
