#pragma once

// Other programs: running a tool with a time limit, and starting this program anew.

#include <chrono>
#include <memory>
#include <string>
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
