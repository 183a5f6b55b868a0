#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

using wall_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

/// A steady time or none, in the bytes of the time alone: none is the clock's earliest time,
/// which no clock here reads. Stands in for a `std::optional<steady_time>` in records that are
/// kept by the thousand.
class optional_time {
 public:
  constexpr optional_time() = default;
  constexpr optional_time(std::nullopt_t) {}                    // NOLINT: as std::optional
  constexpr optional_time(steady_time t) : t_(t) {}             // NOLINT: as std::optional
  constexpr optional_time(const std::optional<steady_time>& t)  // NOLINT: as std::optional
      : t_(t.value_or(k_none)) {}

  constexpr bool has_value() const { return t_ != k_none; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const steady_time& operator*() const { return t_; }
  constexpr steady_time value_or(steady_time other) const { return has_value() ? t_ : other; }
  constexpr void reset() { t_ = k_none; }
  constexpr operator std::optional<steady_time>() const {  // NOLINT: as std::optional
    return has_value() ? std::optional(t_) : std::nullopt;
  }
  friend constexpr bool operator==(const optional_time&, const optional_time&) = default;

 private:
  static constexpr steady_time k_none = steady_time::min();
  steady_time t_ = k_none;
};

/// A wall-clock time to the nanosecond that also holds the dates other programs write, every
/// year from 0001 to 9999: `wall_time` counts nanoseconds in 64 bits, which end in 1677 and 2262.
/// Every `wall_time` converts to the same time as a stamp.
struct stamp {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds fraction{};  ///< past `seconds`: 0 to 999 999 999

  stamp() = default;
  stamp(std::chrono::sys_seconds s, std::chrono::nanoseconds f) : seconds(s), fraction(f) {}
  stamp(wall_time t)
      : seconds(std::chrono::floor<std::chrono::seconds>(t)), fraction(t - seconds) {}

  bool operator==(const stamp&) const = default;
};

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
