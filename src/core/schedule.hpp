#pragma once

// The schedule: which devices are due, the pass that starts their work, and the intake of what
// the work brings back.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/base.hpp"
#include "core/device.hpp"

namespace quorvel {

/// One worker's answer. Names its record by address and serial.
struct result {
  std::string IP;
  std::uint64_t serial = 0;
  std::int64_t ms = 0;
  std::string name;
  bool dns = false;
};

/// Where the scheduler starts work. Each call starts one piece of work when a slot is free at
/// once and returns false, doing nothing, when none is. Slots are given back only through
/// `finished`, which the loop calls for every result it takes, so between two results the
/// slots taken only grow.
class launcher {
 public:
  virtual ~launcher() = default;
  virtual bool probe(const device& d) = 0;
  virtual bool lookup(const device& d) = 0;
  /// The loop took this result: its probe or lookup slot is free again.
  virtual void finished(const result& r) = 0;
  /// Probe slots free now: at most this many calls of `probe` succeed before the next
  /// `finished`.
  virtual size_t free_probes() const = 0;
};

/// The idle devices the scheduler may start before `until`, so that the pass after a result
/// takes from the front instead of walking `Devices`. VIP devices and the others in heaps of
/// their own, each in due order, so that the front of each is the first of its kind to come due.
/// The VIP heap of `probes` holds every idle VIP device, whenever it comes due, so that the
/// slots they will need can be kept for them.
/// An entry names its record by address and keeps the fields its place was taken from, so an
/// entry that no longer holds (record gone, busy, `next` or `VIP` changed) is known and dropped
/// when it comes to the front. A record replaced by one in the same state keeps its place rightly.
struct due_list {
  struct entry {
    std::string IP;
    optional_time next;
    bool VIP = false;
  };
  struct heaps {
    std::vector<entry> vip, rest;
  };
  heaps probes;
  /// The listed devices without a name whose lookup may start before `until`, also in due
  /// order: lookups take slots of their own, so they go to their devices on their own.
  heaps lookups;
  steady_time until{};
  /// Now plus the slack at the last tick: the VIP devices due then stay due until they start.
  steady_time ticked{};
  /// False until a pass lists the devices, and again while nothing is scheduled (offline).
  bool valid = false;
  /// When the probes of the other devices started in the last `k_pace_window` did, oldest
  /// first: how many more may start before the window lets them.
  std::deque<steady_time> paced;
  /// The earliest time a pass could start a probe that the last one could not; none while
  /// every slot it needs is taken (a result comes first) or nothing is listed.
  std::optional<steady_time> wake;
};

/// The window over which probes of devices that are not VIP are paced.
inline constexpr std::chrono::milliseconds k_pace_window{100};
/// Probes of devices that are not VIP started in any `k_pace_window` at most, for a network of
/// `devices`: twice their steady rate (one each 3 s), and never fewer than 8.
size_t pace_limit(size_t devices);

}  // namespace quorvel
