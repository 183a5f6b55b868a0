#pragma once

// Monitors of many hosts for the session's tests, in a data folder of the test run.

#include <filesystem>
#include <string>

#include "core/monitor.hpp"
#include "support/environment.hpp"

namespace quorvel::test {

/// A data folder for real-mode monitors of this test run, removed at its end.
inline const std::string& scratch_folder() {
  static const struct folder {
    std::string path;
    folder() { path = new_temp_folder("session_test").string(); }
    ~folder() { std::filesystem::remove_all(path); }
  } scratch;
  return scratch.path;
}

/// A real-mode monitor of `hosts` devices from 10.0.0.2 on, added at `start`.
inline monitor network_of(int hosts, moment start) {
  monitor m;
  m.dir = scratch_folder();
  for (int i = 0; i < hosts; ++i)
    m.add("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2), "", start);
  return m;
}

}  // namespace quorvel::test
