/*
 * Builds a short weather text such as "7°C Rain Local" from at most two web requests. weather
 * takes the given coordinates, or asks the update server for a location when none are given, then
 * checks them, puts them into the forecast request and turns the reply into text. A step that
 * fails ends it with a fixed message instead of an error, so the caller has something to show
 * either way.
 */
#include "services/weather.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json_read.hpp"
#include "platform/fetch.hpp"

namespace quorvel {

namespace {

// Fixed-point text independent of the C locale (a decimal comma must never reach a URL).
// to_chars rounds exact halves to even, as printf does.
std::string fixed(double value, int decimals) {
  // Room for the longest finite double, 309 digits before the point, plus the sign, the point and
  // the few decimals asked for here.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "nan";
  return std::string(buffer.data(), end);
}

// A decimal floating-point number filling all of `text`; a leading "+" is allowed.
std::optional<double> decimal(std::string_view text) {
  // from_chars takes no leading plus, so it is removed first; "+-5" keeps its plus and is refused.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used, and from_chars skips no spaces: "48.1,11.6" is read as
  // coordinates, "48.1, 11.6" is not.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

expected<location> read_location(std::string_view body) {
  auto v = json::parse_object(body, "location");
  if (!v) return std::unexpected(v.error());
  location l;
  if (!json::read(*v, "Latitude", l.Latitude) || !json::read(*v, "Longitude", l.Longitude) ||
      !json::read(*v, "City", l.City))
    return fail("invalid location");
  return l;
}

expected<forecast> read_forecast(std::string_view body) {
  auto v = json::parse_object(body, "forecast");
  if (!v) return std::unexpected(v.error());
  const json::value* current = nullptr;
  if (!json::read_object(*v, "Current", current)) return fail("invalid forecast");
  forecast f;
  // A reply without current conditions is still a valid forecast; weather then answers that it is
  // unavailable.
  if (!current) return f;
  conditions c;
  if (!json::read(*current, "temperature_2m", c.temperature_2m) ||
      !json::read(*current, "weather_code", c.weather_code))
    return fail("invalid forecast");
  f.Current = c;
  return f;
}

std::optional<std::pair<double, double>> coordinates(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto latitude = decimal(text.substr(0, comma));
  auto longitude = decimal(text.substr(comma + 1));
  // from_chars also reads "inf" and "nan": no place on earth, so no request either.
  auto within = [](std::optional<double> v, double limit) {
    return v && std::isfinite(*v) && std::abs(*v) <= limit;
  };
  if (!within(latitude, 90) || !within(longitude, 180)) return std::nullopt;
  return std::pair{*latitude, *longitude};
}

std::string_view sky(std::int64_t code) {
  // The tests run from high to low, and the order matters: 75 is Snow, while 80 lies between the
  // two snow ranges and falls through to Rain. Zero and negative codes end as Clear.
  if (code >= 95) return "Storm";
  if (code >= 85) return "Snow";
  if (code >= 71 && code <= 79) return "Snow";
  if (code >= 51) return "Rain";
  if (code >= 45) return "Fog";
  if (code >= 1) return "Cloud";
  return "Clear";
}

std::string weather_text(const conditions& now, std::string_view place) {
  return fixed(now.temperature_2m, 0) + "°C " + std::string(sky(now.weather_code)) + " " +
         std::string(place);
}

std::string weather(std::string_view location, std::string_view update_url,
                    std::string_view forecast_url) {
  constexpr std::string_view unavailable = "Weather unavailable";
  std::string where(location);
  std::string place = "Local";
  // Only the lookup brings a city name; coordinates given by the caller are shown as "Local".
  if (where.empty()) {
    if (update_url.empty()) return std::string(unavailable);
    auto body = fetch(std::string(update_url) + "/location", k_location_limit);
    auto reply = body ? read_location(*body) : std::unexpected(body.error());
    if (!reply) return std::string(unavailable);
    where = reply->Latitude + "," + reply->Longitude;
    place = reply->City;
  }
  auto at = coordinates(where);
  if (!at) return "Check -location";
  // Two decimals go into the request: 52.5163 becomes 52.52.
  auto url = std::string(forecast_url) + "/v1/forecast?latitude=" + fixed(at->first, 2) +
             "&longitude=" + fixed(at->second, 2) + "&current=temperature_2m,weather_code";
  auto body = fetch(url, k_forecast_limit);
  auto reply = body ? read_forecast(*body) : std::unexpected(body.error());
  if (!reply || !reply->Current) return std::string(unavailable);
  return weather_text(*reply->Current, place);
}

}  // namespace quorvel
