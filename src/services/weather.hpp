#pragma once

// The weather line: the location and forecast replies and the text made of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base.hpp"
#include "core/config.hpp"

namespace quorvel {

/// Size limits of the replies, in bytes.
inline constexpr std::size_t k_location_limit = 4096;
inline constexpr std::size_t k_forecast_limit = 65536;

/// The reply of the update service's "/location".
struct location {
  std::string Latitude;
  std::string Longitude;
  std::string City;
};

/// The `Current` object of a forecast reply.
struct conditions {
  double temperature_2m = 0;
  std::int64_t weather_code = 0;
};

/// A forecast reply; `Current` is empty when the member is missing or null.
struct forecast {
  std::optional<conditions> Current;
};

/// Strict readers of the two replies (JSON object, names without regard to case, a wrongly
/// typed member fails the whole text, missing members stay zero).
[[nodiscard]] expected<location> read_location(std::string_view body);
[[nodiscard]] expected<forecast> read_forecast(std::string_view body);

/// Latitude and longitude from "LAT,LON": cut at the first comma, each part a whole decimal
/// floating-point number with nothing trimmed, finite, the latitude within ±90 and the longitude
/// within ±180. Nothing when either part does not parse or lies outside.
std::optional<std::pair<double, double>> coordinates(std::string_view text);

/// One word for a WMO weather code: "Storm", "Snow", "Rain", "Fog", "Cloud" or "Clear".
std::string_view sky(std::int64_t code);

/// The header text "21°C Cloud Berlin" (whole degrees, exact halves to even).
std::string weather_text(const conditions& now, std::string_view place);

/// The weather line for the `-location` text (empty: ask `update_url` + "/location" and use its
/// City; otherwise the place is "Local"). Never fails: "Weather unavailable" when a service
/// cannot be reached or read (also when `update_url` is empty and a location is needed),
/// "Check -location" when the coordinates do not parse. Safe to call from any thread.
std::string weather(std::string_view location, std::string_view update_url = config::update_url,
                    std::string_view forecast_url = config::forecast_url);

}  // namespace quorvel
