// Forecast replies: whatever the reader accepts gives a header text of the form
// "-12°C Word Place", whose number is the temperature rounded to a whole degree.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/weather.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = quorvel::read_forecast(body);
  if (!reply || !reply->Current) return 0;
  const auto& now = *reply->Current;
  std::string text = quorvel::weather_text(now, "Local");
  auto degrees = text.find("°C ");
  check(degrees != std::string::npos && text.ends_with(" Local"));
  std::string number = text.substr(0, degrees);
  check(number.find_first_not_of("-0123456789") == std::string::npos);
  check(std::abs(std::strtod(number.c_str(), nullptr) - now.temperature_2m) <= 0.5);
  std::string_view word(text);
  word = word.substr(degrees + 4, word.size() - degrees - 4 - 6);
  check(word == quorvel::sky(now.weather_code));
  return 0;
}
