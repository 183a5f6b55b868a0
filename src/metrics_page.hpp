#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"
#include "monitor.hpp"

namespace quorvel {

/// The health words in the order the page lists them.
inline constexpr std::array<std::string_view, 7> k_health_words{"OK",     "Slow",  "Loss",   "Down",
                                                                "Silent", "Error", "Waiting"};

/// One device as the page shows it, copied from its record on the loop's thread.
struct device_sample {
  std::string ip;
  std::string name;
  std::string mac;
  std::string link;
  std::uint8_t health = 6;             ///< index into k_health_words
  std::optional<std::int64_t> rtt_ms;  ///< the newest reply; none where the screen shows "-"
  std::optional<double> loss;          ///< missed share of the window; none where it shows "-"
  std::optional<steady_time> since;    ///< start of the clean time
  bool vip = false;
  bool star = false;
  probe_counts probes;
};

/// An immutable copy of what the page shows: taken on the loop's thread, read by any thread.
struct snapshot {
  std::string adapter_name;
  std::string adapter_ip;
  std::string adapter_range;
  bool paused = false;  ///< checks paused because the adapter changed or went away
  std::vector<device_sample> devices;
};

/// Copies what the page needs out of the monitor. Runs on the loop's thread.
snapshot take_snapshot(const monitor& m);

/// The page in the Prometheus text exposition format 0.0.4. Clean times run up to `now`.
std::string render(const snapshot& s, steady_time now);

/// Appends a label value with backslash, double quote and line feed escaped; bytes that are not
/// valid UTF-8 become U+FFFD, so the page always stays readable.
void append_label_value(std::string& out, std::string_view value);

}  // namespace quorvel
