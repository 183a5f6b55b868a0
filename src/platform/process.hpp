#pragma once

// Other programs: running a tool with a time limit, and starting this program anew.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.hpp"

namespace quorvel {

/// Runs a program found on the search path with no standard input and standard error
/// discarded, and returns its standard output. Killed, with everything it started, after
/// `limit`; what it wrote so far is kept, and its exit status does not matter. An error only
/// when it cannot be started at all ("start PROGRAM: ..."), so "no output" and "no program"
/// differ.
[[nodiscard]] expected<std::string> command(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = std::chrono::seconds(3));

/// How one run of `run_with_input` ended.
struct run_end {
  enum class how { exited, signalled, timed_out, cancelled };
  how what = how::exited;
  int code = 0;            ///< the exit status, or the signal's number
  std::string first_line;  ///< the start of the first line of standard error, if it wrote one
};

/// Environment variables as names and values.
using environment = std::vector<std::pair<std::string, std::string>>;

/// Runs the program at `path` (not searched for, no shell) with no arguments, this process's
/// environment with `env` set in it, and `input` on standard input, which is then closed.
/// Standard output is discarded; of standard error only the start of the first line is kept.
/// Once the program has ended, or after `limit`, or as soon as `cancel` is set, the program
/// and everything it started (its process group, or its job object) are ended. An error only
/// when it cannot be started. On Windows a .cmd or .bat runs under cmd.exe and a .ps1 under
/// powershell.exe -File.
[[nodiscard]] expected<run_end> run_with_input(const std::string& path, const environment& env,
                                               std::string_view input,
                                               std::chrono::milliseconds limit,
                                               const std::atomic<bool>& cancel);

/// Whether `path` names a file that `run_with_input` can run: an error saying why not.
[[nodiscard]] expected<void> check_executable(const std::string& path);

/// The words of this program's command line, its name first, as UTF-8. On Windows they come
/// from the wide command line, so names outside the console's code page arrive whole; elsewhere
/// they are `argv` as given.
[[nodiscard]] std::vector<std::string> command_line(int argc, char** argv);

/// From here on, a write into a pipe that nobody reads or past the file-size limit fails with
/// its error (EPIPE, EFBIG) instead of ending the program. Programs it starts get the default
/// behaviour back.
void keep_running_on_write_errors();

/// From here on, libraries that the program or the system's own libraries load by name come from
/// the system folder only, never from the program's folder or the current one (Windows); on
/// POSIX systems nothing changes.
void load_system_libraries_only();

/// Full path of the running executable.
[[nodiscard]] expected<std::string> executable();

/// The bytes of the running executable: the image this process runs, also when the file at its
/// path has been replaced since.
[[nodiscard]] expected<std::string> executable_image();

/// A started program, until `wait` collects its end. Opaque: each platform keeps its own
/// handle. Dropping it without `wait` leaves the program running.
class process {
 public:
  struct handle;
  explicit process(std::unique_ptr<handle> h);
  process(process&&) noexcept;
  process& operator=(process&&) noexcept;
  ~process();

  handle& get() const { return *handle_; }

 private:
  std::unique_ptr<handle> handle_;
};

/// Starts `program` (a path) with `args` after the program name and the inherited standard
/// streams, after flushing what this process has written so far.
[[nodiscard]] expected<process> start(const std::string& program,
                                      const std::vector<std::string>& args);

/// Waits for the program to end. No error for exit status 0, else "exit status 3" or
/// "signal: Killed".
[[nodiscard]] expected<void> wait(process child);

}  // namespace quorvel
