#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace quorvel {

using wall_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

/// One reading of both clocks. Wall time stamps events and first-seen times; steady time
/// measures clean time and due times. Decision code takes a moment instead of reading clocks.
struct moment {
  wall_time wall;
  steady_time steady;

  static moment now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  moment operator+(std::chrono::nanoseconds d) const { return {wall + d, steady + d}; }
  moment operator-(std::chrono::nanoseconds d) const { return {wall - d, steady - d}; }
};

/// A failure as the program shows it: its own short lower-case phrase, or the platform's words.
struct error {
  std::string text;
};

template <class T>
using expected = std::expected<T, error>;

inline std::unexpected<error> fail(std::string text) {
  return std::unexpected(error{std::move(text)});
}

}  // namespace quorvel
