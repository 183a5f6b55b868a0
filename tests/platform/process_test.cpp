// Running other programs: a tool with a time limit, on this platform.

#include <sys/types.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/environment.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The cast drops any part of a millisecond, so a result of at least 300ms means that the full
// 300ms passed. The steady clock does not jump when the system time is set.
milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(command, captures_standard_output_only) {
  // printf repeats its format for each argument, so the three arguments after %s| come out as
  // three pieces, each closed by a bar. A shell in between would expand $HOME and *, and the
  // output would differ.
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
    // For cat, the time is the real check: if it waited on an open input, it would be stopped at
    // the default limit and still give an empty output.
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
    // With exec >&- the output ends long before the program does, so end of output must not count
    // as the end of the run. In the last script a background child keeps the output open too;
    // stopping only the shell would leave a reader waiting for end of file until the child's sleep
    // is over.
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

// Reads the first three words of the stat line, so the state is found only for a program name
// without spaces, such as (sleep). If the process is gone the file cannot be read, and the answer
// is false.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return stat >> pid_field >> name >> state && state != "Z";
}

TEST(command, the_limit_also_stops_what_the_program_started) {
  // The shell prints the background sleep's process id, then waits, so the limit strikes while
  // both run. An error becomes an empty string, which the next check catches before stoi could
  // throw.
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

// A script of the test's own, executable, in a fresh folder.
struct script {
  explicit script(const std::string& body) {
    folder = test::new_temp_folder("process_test").string();
    path = folder + "/hook";
    // The stream is a temporary that closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~script() { std::filesystem::remove_all(folder); }
  // A file the script did not write reads as an empty string.
  std::string file(const char* name) const {
    std::ifstream in(folder + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string folder, path;
};

TEST(run_with_input, gives_the_variables_and_the_input_as_data) {
  script s(
      "cd \"$(dirname \"$0\")\"; printf '%s' \"$QUORVEL_NAME\" > name; cat > input; "
      "echo $# > count; echo noise; exit 0\n");
  std::atomic<bool> cancel{false};
  // If a shell evaluated this value after the script's cd, touch would create pwned in the
  // script's folder and the text in name would change.
  const std::string hostile = "$(touch pwned) `id` 'a' \"b\" ; \\ *";
  auto end = run_with_input(s.path, {{"QUORVEL_NAME", hostile}, {"HOME", "/nowhere"}},
                            "{\"a\":1}\n", 5s, cancel);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(end->what, run_end::how::exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(s.file("name"), hostile);
  EXPECT_EQ(s.file("input"), "{\"a\":1}\n");
  EXPECT_EQ(s.file("count"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(s.folder + "/pwned"));
}

TEST(run_with_input, reports_the_exit_status_and_the_start_of_standard_error) {
  struct {
    const char* name;
    std::string body;
    run_end::how what;
    int code;
    // The expected first line of standard error, without its newline and cut to 200 characters:
    // the script that prints 300 zeros leaves 200.
    std::string line;
  } cases[] = {
      {"failure", "echo 'no route' >&2; echo more >&2; exit 7\n", run_end::how::exited, 7,
       "no route"},
      {"megabytes of output", "yes | head -c 5000000; yes err | head -c 3000000 >&2; exit 2\n",
       run_end::how::exited, 2, "err"},
      {"a long first line is cut", "printf '%0300d' 0 >&2; exit 1\n", run_end::how::exited, 1,
       std::string(200, '0')},
      {"a signal", "kill -9 $$\n", run_end::how::signalled, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script s(c.body);
    std::atomic<bool> cancel{false};
    auto end = run_with_input(s.path, {}, "", 5s, cancel);
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->what, c.what);
    EXPECT_EQ(end->code, c.code);
    EXPECT_EQ(end->first_line, c.line);
  }
}

// Running, not just a zombie waiting for a parent (here perhaps a container's init) to reap it.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  // The name may itself hold spaces or brackets, so the last bracket marks its end. In "42 (a b) S
  // 1" it is at index 7 and the state at index 9.
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST(run_with_input, the_limit_ends_the_program_and_what_it_started) {
  script s("cd \"$(dirname \"$0\")\"; sleep 60 & echo $! > child; sleep 60\n");
  std::atomic<bool> cancel{false};
  auto start = steady_clock::now();
  auto end = run_with_input(s.path, {}, "", 700ms, cancel);
  auto took = since(start);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(end->what, run_end::how::timed_out);
  EXPECT_GE(took, 700ms) << "not ended before its limit";
  EXPECT_LT(took, 5s);
  pid_t child = std::stoi(s.file("child"));
  // Polls for about a second, since a killed process may take a moment to go and this test is not
  // its parent, so it cannot wait for it.
  for (int i = 0; i < 100 && alive(child); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child)) << "the background child outlived the limit";
}

TEST(run_with_input, cancel_ends_it_at_once_and_leftovers_end_with_it) {
  // exec turns the shell itself into the second sleep, so the program that is cancelled and the
  // background child are two separate processes.
  script s("cd \"$(dirname \"$0\")\"; sleep 60 & echo $! > child; exec sleep 60\n");
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto start = steady_clock::now();
  auto end = run_with_input(s.path, {}, "", 60s, cancel);
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable ends the whole process.
  later.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->what, run_end::how::cancelled);
  EXPECT_LT(since(start), 5s);
  // A program that ends leaves nothing behind either.
  script quick("cd \"$(dirname \"$0\")\"; sleep 60 & echo $! > child; exit 0\n");
  // The flag is still true from the first run. Assigning to an atomic yields a plain bool, so the
  // call receives a temporary atomic holding false, which lives until the call returns.
  auto done = run_with_input(quick.path, {}, "", 5s, cancel = false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->what, run_end::how::exited);
  pid_t child = std::stoi(quick.file("child"));
  for (int i = 0; i < 100 && alive(child); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child));
}

TEST(check_executable, only_files_this_process_may_run) {
  script s("exit 0\n");
  EXPECT_TRUE(check_executable(s.path));
  // A folder can carry the execute permission too, where it means the right to enter, so the
  // permission alone does not make a path a program.
  EXPECT_FALSE(check_executable(s.folder));
  // Removes every execute bit, so the file is refused even when the tests run as root.
  std::filesystem::permissions(
      s.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto plain = check_executable(s.path);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, s.path + ": not an executable file");
  EXPECT_FALSE(check_executable(s.folder + "/missing"));
}

}  // namespace
}  // namespace quorvel
