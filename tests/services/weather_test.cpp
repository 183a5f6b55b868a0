// The weather job against a real HTTP server on 127.0.0.1.

#include <httplib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/weather.hpp"
#include "support/http_service.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::http_server;

// The comparison below is on the whole request target, so the parameter order and this fixed tail
// count as much as the coordinates.
constexpr char k_query[] = "&current=temperature_2m,weather_code";

// Both handlers read the members when a request arrives, so a test changes a reply by assigning
// location_status, location_body or forecast_body before it calls ask().
class weather_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Get("/location", [this](const httplib::Request&, httplib::Response& res) {
      res.status = location_status;
      res.set_content(location_body, "application/json");
    });
    server.routes().Get("/v1/forecast", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(forecast_body, "application/json");
    });
  }
  // One server plays both services, so targets() shows which of the two was asked and in what
  // order.
  std::string ask(std::string_view location) {
    return weather(location, server.url(), server.url());
  }

  http_server server;
  int location_status = 200;
  // Coordinates come as JSON strings. A bare number in the same place makes the reply unusable, as
  // location_replies checks.
  std::string location_body = R"({"Latitude":"52.52","Longitude":"13.40","City":"Berlin"})";
  std::string forecast_body = R"({"current":{"temperature_2m":21.4,"weather_code":3}})";
};

TEST_F(weather_test, given_coordinates_skip_the_location_service) {
  // 21.4 rounds to 21 and code 3 reads as Cloud. Coordinates given by the user bring no city name,
  // so "Local" takes its place.
  EXPECT_EQ(ask("52.52,13.40"), "21°C Cloud Local");
  EXPECT_EQ(server.targets(),
            std::vector<std::string>{"/v1/forecast?latitude=52.52&longitude=13.40" +
                                     std::string(k_query)});
}

// The mixed-case member names must still be found. 51.5074 becomes 51.51 and -0.1278 becomes
// -0.13, so the forecast service gets no finer position than that.
TEST_F(weather_test, located_coordinates_are_rounded_to_two_decimals) {
  location_body = R"({"latitude":"51.5074","LONGITUDE":"-0.1278","city":"London"})";
  EXPECT_EQ(ask(""), "21°C Cloud London");
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/location", "/v1/forecast?latitude=51.51&longitude=-0.13" +
                                                       std::string(k_query)}));
}

// Covers spaces, missing or extra parts, words, NaN, infinities, a number too large for a double
// (1e999) and values just past 90 and 180 degrees. The empty target list proves that each was
// refused before a request went out.
TEST_F(weather_test, coordinates_that_do_not_parse_ask_to_check_the_option) {
  for (const char* text :
       {"52.52, 13.40", "52.52", ",13.40", "52.52,", "52.52,13.40,1", " 52.52,13.40", "north,east",
        "nan,inf", "52.52,nan", "inf,13.40", "-infinity,0", "NAN,0", "1e999,0", "90.001,0",
        "-90.5,0", "0,180.01", "0,-181"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ask(text), "Check -location");
  }
  EXPECT_TRUE(server.targets().empty());
}

// The limits themselves are valid. A plus sign and an exponent are accepted, so +5.2e1 is sent as
// 52.00, and a negative zero keeps its sign as -0.00.
TEST_F(weather_test, coordinates_at_the_limits_are_asked_for) {
  EXPECT_EQ(ask("90,-180"), "21°C Cloud Local");
  EXPECT_EQ(ask("-90,180.0"), "21°C Cloud Local");
  EXPECT_EQ(ask("+5.2e1,-0"), "21°C Cloud Local");
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{
                "/v1/forecast?latitude=90.00&longitude=-180.00" + std::string(k_query),
                "/v1/forecast?latitude=-90.00&longitude=180.00" + std::string(k_query),
                "/v1/forecast?latitude=52.00&longitude=-0.00" + std::string(k_query)}));
}

// Two kinds of failure are kept apart: a reply of the wrong status, shape or size is "Weather
// unavailable", while well-formed JSON whose coordinates are absent or unusable is "Check
// -location". An empty city is no failure and leaves a trailing space.
TEST_F(weather_test, location_replies) {
  struct {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {200, R"({"Latitude":"52.52","Longitude":"13.40","City":""})", "21°C Cloud "},
      {200, R"({"Latitude":52.52,"Longitude":"13.40","City":"Berlin"})", "Weather unavailable"},
      {200, R"({"Latitude":"52.52","Longitude":"13.40"} x)", "Weather unavailable"},
      {200, R"(["52.52","13.40"])", "Weather unavailable"},
      {200, "{}", "Check -location"},
      {200, R"({"Latitude":"52.52 ","Longitude":"13.40"})", "Check -location"},
      {200, R"({"Latitude":"nan","Longitude":"inf","City":"Nowhere"})", "Check -location"},
      {200, R"({"Latitude":"91","Longitude":"13.40","City":"Nowhere"})", "Check -location"},
      {503, R"({"Latitude":"52.52","Longitude":"13.40","City":"Berlin"})", "Weather unavailable"},
      {200, R"({"Latitude":"52.52","Longitude":"13.40","City":")" + std::string(4096, 'x') + "\"}",
       "Weather unavailable"},
  };
  for (const auto& c : cases) {
    // Cutting the body to 80 characters keeps the failure output readable, since one case carries
    // 4096 filler characters.
    SCOPED_TRACE(c.body.substr(0, 80));
    location_status = c.status;
    location_body = c.body;
    EXPECT_EQ(ask(""), c.want);
  }
}

// Absent members inside "current" count as 0, which gives "0°C Clear", but a missing or non-object
// "current" is a failure. So are a quoted temperature, a fractional code, text after the JSON and
// an oversized reply.
TEST_F(weather_test, forecast_replies) {
  struct {
    std::string body;
    const char* want;
  } cases[] = {
      {R"({"current":{}})", "0°C Clear Local"},
      {R"({"current":{"temperature_2m":-0.3,"weather_code":0}})", "-0°C Clear Local"},
      // Exact halves round to even.
      {R"({"current":{"temperature_2m":21.5,"weather_code":61}})", "22°C Rain Local"},
      {R"({"current":{"temperature_2m":22.5,"weather_code":61}})", "22°C Rain Local"},
      {R"({"current":{"temperature_2m":21.6,"weather_code":95}})", "22°C Storm Local"},
      {R"({"Current":{"Temperature_2m":-12,"WEATHER_CODE":71},"elevation":38})",
       "-12°C Snow Local"},
      {R"({})", "Weather unavailable"},
      {R"({"current":null})", "Weather unavailable"},
      {R"({"current":[]})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":"21","weather_code":3}})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3.5}})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3}}{})", "Weather unavailable"},
      {R"({"current":{"temperature_2m":21,"weather_code":3},"pad":")" + std::string(65536, ' ') +
           "\"}",
       "Weather unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    forecast_body = c.body;
    EXPECT_EQ(ask("52.52,13.40"), c.want);
  }
}

// Without coordinates and without an address to look them up, the job stops before the forecast,
// although that service could be reached.
TEST_F(weather_test, no_update_service_means_no_location) {
  EXPECT_EQ(weather("", "", server.url()), "Weather unavailable");
  EXPECT_TRUE(server.targets().empty());
}

// Codes in a gap take the word of the range below them: 44 is still Cloud, 50 still Fog and 94
// still Snow. Rain returns from 80 to 84, between two Snow ranges.
TEST(sky, code_table_edges) {
  struct {
    std::int64_t code;
    std::string_view word;
  } cases[] = {{-1, "Clear"}, {0, "Clear"},   {1, "Cloud"}, {3, "Cloud"}, {44, "Cloud"},
               {45, "Fog"},   {48, "Fog"},    {50, "Fog"},  {51, "Rain"}, {61, "Rain"},
               {70, "Rain"},  {71, "Snow"},   {77, "Snow"}, {79, "Snow"}, {80, "Rain"},
               {84, "Rain"},  {85, "Snow"},   {86, "Snow"}, {94, "Snow"}, {95, "Storm"},
               {99, "Storm"}, {1000, "Storm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sky(c.code), c.word);
  }
}

}  // namespace
}  // namespace quorvel
