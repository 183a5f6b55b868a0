// Running other programs: a tool with a time limit, on this platform.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(command, captures_standard_output_only) {
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {"plain", "echo", {"hello", "world"}, "hello world\n"},
      {"arguments verbatim", "printf", {"%s|", "a b", "$HOME", "*"}, "a b|$HOME|*|"},
      {"standard error dropped", "sh", {"-c", "echo out; echo err >&2"}, "out\n"},
      {"exit status ignored", "sh", {"-c", "echo partial; exit 3"}, "partial\n"},
      {"no standard input", "cat", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    EXPECT_EQ(command(c.program, c.args), c.out);
    EXPECT_LT(since(start), 1s);
  }
}

// A program that cannot run is an error, not empty output: a neighbour table that cannot be
// read must differ from one without neighbours.
TEST(command, a_missing_program_is_an_error) {
  auto out = command("quorvel-no-such-program", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "start quorvel-no-such-program: No such file or directory");
}

TEST(command, stops_the_program_at_the_limit_and_keeps_its_output) {
  struct {
    const char* name;
    const char* script;
    const char* out;
  } cases[] = {
      {"silent", "sleep 10", ""},
      {"wrote first", "echo early; sleep 10", "early\n"},
      {"closed its output", "exec >&-; sleep 10", ""},
      {"child holds the output", "echo parent; (echo child; sleep 10) & wait", "parent\nchild\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    EXPECT_EQ(command("sh", {"-c", c.script}, 300ms), c.out);
    EXPECT_GE(since(start), 300ms);
    EXPECT_LT(since(start), 1s);
  }
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return stat >> pid_field >> name >> state && state != "Z";
}

TEST(command, the_limit_also_stops_what_the_program_started) {
  std::string out = command("sh", {"-c", "sleep 10 & echo $!; wait"}, 300ms).value_or("");
  ASSERT_FALSE(out.empty());
  pid_t child = std::stoi(out);
  auto start = steady_clock::now();
  while (running(child) && since(start) < 2s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running(child));
}

TEST(command, default_limit_is_three_seconds) {
  auto start = steady_clock::now();
  EXPECT_EQ(command("sh", {"-c", "echo waited; sleep 10"}), "waited\n");
  EXPECT_GE(since(start), 3s);
  EXPECT_LT(since(start), 4s);
}

}  // namespace
}  // namespace quorvel
