#include "services.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "json_read.hpp"

namespace quorvel {

namespace {

// Every reply is one JSON object; `what` names it in the error.
expected<json::value> parse_object(std::string_view body, std::string_view what) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("invalid " + std::string(what));
  return v;
}

// Fixed-point text independent of the C locale (a decimal comma must never reach a URL).
// to_chars rounds exact halves to even, as printf does.
std::string fixed(double value, int decimals) {
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "nan";
  return std::string(buffer.data(), end);
}

// A decimal floating-point number filling all of `text`; a leading "+" is allowed.
std::optional<double> decimal(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

expected<asset> read_asset(const json::value& object) {
  asset a;
  if (!json::read(object, "Hash", a.Hash) || !json::read(object, "Signature", a.Signature))
    return fail("invalid manifest");
  return a;
}

}  // namespace

expected<location> read_location(std::string_view body) {
  auto v = parse_object(body, "location");
  if (!v) return std::unexpected(v.error());
  location l;
  if (!json::read(*v, "Latitude", l.Latitude) || !json::read(*v, "Longitude", l.Longitude) ||
      !json::read(*v, "City", l.City))
    return fail("invalid location");
  return l;
}

expected<forecast> read_forecast(std::string_view body) {
  auto v = parse_object(body, "forecast");
  if (!v) return std::unexpected(v.error());
  const json::value* current = nullptr;
  if (!json::read_object(*v, "Current", current)) return fail("invalid forecast");
  forecast f;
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
  auto url = std::string(forecast_url) + "/v1/forecast?latitude=" + fixed(at->first, 2) +
             "&longitude=" + fixed(at->second, 2) + "&current=temperature_2m,weather_code";
  auto body = fetch(url, k_forecast_limit);
  auto reply = body ? read_forecast(*body) : std::unexpected(body.error());
  if (!reply || !reply->Current) return std::string(unavailable);
  return weather_text(*reply->Current, place);
}

expected<release> read_release(std::string_view body) {
  auto v = parse_object(body, "manifest");
  if (!v) return std::unexpected(v.error());
  release r;
  const json::value* files = nullptr;
  if (!json::read(*v, "Version", r.Version) || !json::read_object(*v, "Files", files))
    return fail("invalid manifest");
  if (!files) return r;
  for (const auto& [name, entry] : files->items()) {
    if (entry.is_null()) {
      r.Files[name] = {};
      continue;
    }
    if (!entry.is_object()) return fail("invalid manifest");
    auto a = read_asset(entry);
    if (!a) return std::unexpected(a.error());
    r.Files[name] = std::move(*a);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Version texts.

namespace {

// Numbers are kept as their digit text (no leading zeros), so any length compares correctly.
struct version_parts {
  std::string_view major, minor;
  std::optional<std::string_view> patch, word, number;
};

std::strong_ordering compare_number(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Absent sorts below every present value.
template <class Compare>
std::strong_ordering compare_optional(const std::optional<std::string_view>& a,
                                      const std::optional<std::string_view>& b, Compare cmp) {
  if (!a || !b) return bool(a) <=> bool(b);
  return cmp(*a, *b);
}

// Takes a decimal number without leading zeros from the front of `text`.
std::optional<std::string_view> take_number(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9')
    ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  auto digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

std::string_view take_word(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= 'a' && text[n] <= 'z')
    ++n;
  auto word = text.substr(0, n);
  text.remove_prefix(n);
  return word;
}

bool skip(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The tail after "N.N": nothing, ".N", or a pre-release "W" or "WN".
bool parse_tail(std::string_view rest, version_parts& v) {
  if (rest.empty()) {
    if (compare_number(v.minor, "21") < 0) v.patch = "0";
    return true;
  }
  if (skip(rest, '.')) {
    v.patch = take_number(rest);
    return v.patch && rest.empty();
  }
  auto word = take_word(rest);
  if (word.empty()) return false;
  v.word = word;
  if (rest.empty()) return true;
  v.number = take_number(rest);
  return v.number && rest.empty();
}

std::optional<version_parts> parse_version(std::string_view text) {
  std::string_view rest = text.substr(0, text.find('-'));
  version_parts v;
  auto major = take_number(rest);
  if (!major) return std::nullopt;
  v.major = *major;
  if (rest.empty()) {
    v.minor = "0";
    v.patch = "0";
    return v;
  }
  auto minor = skip(rest, '.') ? take_number(rest) : std::nullopt;
  if (!minor) return std::nullopt;
  v.minor = *minor;
  if (!parse_tail(rest, v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto text_order = [](std::string_view p, std::string_view q) { return p.compare(q) <=> 0; };
  if (auto c = compare_number(x->major, y->major); c != 0) return c;
  if (auto c = compare_number(x->minor, y->minor); c != 0) return c;
  if (auto c = compare_optional(x->patch, y->patch, compare_number); c != 0) return c;
  if (auto c = compare_optional(x->word, y->word, text_order); c != 0) return c;
  return compare_optional(x->number, y->number, compare_number);
}

}  // namespace quorvel
