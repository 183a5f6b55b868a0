#pragma once

// The process environment and temporary folders, the same way on POSIX systems and on Windows.

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <system_error>

namespace quorvel::test {

/// The system's words for a file opened in a folder that is not there.
inline std::string no_folder() {
#ifdef _WIN32
  // ERROR_PATH_NOT_FOUND, worded as the platform files word it: without the final full stop.
  std::string text = std::system_category().message(3);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
#else
  return "No such file or directory";
#endif
}

/// `text` with the random number of each temporary inventory file's name (devices.tmp.N) written
/// as "N", so that an error that names one can be compared whole.
inline std::string any_number(const std::string& text) {
  static const std::regex numbered(R"(devices\.tmp\.[0-9]+)");
  return std::regex_replace(text, numbered, "devices.tmp.N");
}

/// Sets a variable of this process's environment; a null `value` removes it.
inline void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

/// Sets the local time zone to a rule in the TZ variable's form ("CET-1"; null: the system's
/// zone) and has the C library read it again.
inline void set_zone(const char* rule) {
  set_variable("TZ", rule);
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

/// A new, empty folder in the system's temporary folder whose name starts with `stem`.
inline std::filesystem::path new_temp_folder(const std::string& stem) {
  std::random_device seed;
  for (;;) {
    auto path = std::filesystem::temp_directory_path() / (stem + "." + std::to_string(seed()));
    if (std::filesystem::create_directory(path)) return path;
  }
}

}  // namespace quorvel::test
