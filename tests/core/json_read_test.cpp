/*
 * Checks which texts json::parse accepts and how json::read copies a named field into a typed
 * variable. The suite test takes its verdicts from file name prefixes and skips itself if the data
 * is absent; the others use texts written here. A read returns false when the field's value does
 * not fit the variable's type.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json_read.hpp"

namespace quorvel {
namespace {

// JSON reading.

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// y_ texts must be accepted and n_ texts refused; i_ texts may go either way but must not crash.
TEST(json_parse, json_test_suite) {
  std::filesystem::path dir = QUORVEL_TESTDATA "/JSONTestSuite/test_parsing";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no JSONTestSuite at " << dir;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    auto parsed = json::parse(slurp(e.path()));
    if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed.has_value());
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

TEST(json_read, strict_fields) {
  auto doc = json::parse(R"({"name":"a","Name":"b","FLAG":true,"count":3,"real":2.5,"big":1e3})");
  ASSERT_TRUE(doc.has_value());
  std::string text;
  EXPECT_TRUE(json::read(*doc, "Name", text));
  EXPECT_EQ(text, "b");  // an exact match wins over a letter-case match
  bool flag = false;
  EXPECT_TRUE(json::read(*doc, "flag", flag));
  EXPECT_TRUE(flag);
  std::int64_t n = 7;
  // A missing field is no failure: read returns true and leaves the variable as it was, so a
  // default set beforehand survives.
  EXPECT_TRUE(json::read(*doc, "missing", n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(json::read(*doc, "Count", n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(json::read(*doc, "real", n));
  // 1e3 is a whole number, yet an exponent is refused for an integer just as a fraction is.
  EXPECT_FALSE(json::read(*doc, "big", n));
  EXPECT_FALSE(json::read(*doc, "name", flag));
  double r = 0;
  EXPECT_TRUE(json::read(*doc, "real", r));
  EXPECT_EQ(r, 2.5);
  EXPECT_FALSE(json::read(*doc, "flag", r));
}

TEST(json_parse, trailing_text_and_depth) {
  EXPECT_TRUE(json::parse(" {} \n").has_value());
  EXPECT_FALSE(json::parse("{} x").has_value());
  // The explicit length keeps the NUL and the x in the view; without it the text would end at "{}"
  // and be valid.
  EXPECT_FALSE(json::parse(std::string_view("{}\0x", 4)).has_value());
  EXPECT_FALSE(json::parse("").has_value());
  EXPECT_FALSE(json::parse(std::string(100000, '[')).has_value());
  EXPECT_TRUE(json::parse(std::string(200, '[') + std::string(200, ']')).has_value());
}

}  // namespace
}  // namespace quorvel
