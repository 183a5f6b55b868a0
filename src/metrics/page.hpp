#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.hpp"
#include "core/monitor.hpp"

namespace quorvel {

/// The health words in the order the page lists them.
inline constexpr std::array<std::string_view, 8> k_health_words{
    "OK", "Slow", "Loss", "Down", "Silent", "Error", "Missing", "Waiting"};

/// One device as the page shows it, copied from its record on the loop's thread.
struct device_sample {
  std::string ip;
  std::string name;
  std::string mac;
  std::string link;
  std::string label;
  std::string group;
  bool expected = false;
  std::uint64_t serial = 0;  ///< the record it was copied from
  health status = health::none;
  std::optional<std::int64_t> rtt_ms;  ///< the newest reply; none where the screen shows "-"
  std::optional<double> loss;          ///< missed share of the window; none where it shows "-"
  optional_time since;                 ///< start of the clean time
  bool vip = false;
  bool star = false;
  probe_counts probes;
  std::size_t window = 0;             ///< outcomes in the window when copied
  std::size_t missed = 0;             ///< misses among them
  stamp first{};                      ///< when the record was created
  std::vector<std::int64_t> samples;  ///< the window, oldest first
};

/// Event lines a snapshot keeps for the status page.
inline constexpr std::size_t k_snapshot_events = 10;

/// An immutable copy of what the page shows: taken on the loop's thread, read by any thread.
struct snapshot {
  std::string adapter_name;
  std::string adapter_ip;
  std::string adapter_range;
  std::string adapter_link;
  std::string warning;  ///< the summary band's warning, when the screen shows one
  bool demo = false;
  bool paused = false;      ///< checks paused because the adapter changed or went away
  std::size_t unknown = 0;  ///< devices the network's show does not list
  /// In address-text order, as the monitor keeps them. Shared with earlier and later snapshots
  /// where a device did not change in between.
  std::vector<std::shared_ptr<const device_sample>> devices;
  /// The newest event lines that tell of a device (its address first, after "VIP " for a VIP),
  /// newest first, at most k_snapshot_events: the other events (start-up, the adapter, probe
  /// permission, updates) may name files and programs of this machine, which the pages do not
  /// show.
  std::vector<std::string> events;
};

/// Copies what the page needs out of the monitor. Runs on the loop's thread. Devices that did
/// not change since `previous` (taken from the same monitor) are shared with it, not copied.
snapshot take_snapshot(const monitor& m, const snapshot* previous = nullptr);

/// The page in the Prometheus text exposition format 0.0.4. Clean times run up to `now`.
std::string render(const snapshot& s, steady_time now);

/// Appends a label value with backslash, double quote and line feed escaped, and every other
/// character the screen would not show (control, format and bidi characters) as a space, as
/// `clean` does; bytes that are not valid UTF-8 become U+FFFD, so the page always stays
/// readable and cannot steer a terminal.
void append_label_value(std::string& out, std::string_view value);

}  // namespace quorvel
