#pragma once

#include <cstdint>

#include "core/base.hpp"
#include "core/monitor.hpp"

namespace quorvel {

/// The demo's expected device that never answers: it shows "Missing" from the first frame.
inline constexpr char k_demo_missing[] = "192.168.1.28";

/// Fills the monitor with the demo network: the adapter "Stage", the weather text, eight
/// sample devices, each with 56 seconds of history before `now`, and the show's stagebox at
/// `k_demo_missing`, expected and silent for those 56 seconds.
void load_demo(monitor& m, moment now);

/// The made-up outcome for the demo device `d` at tick `tick`: (tick mod 6) + 1 ms, except that
/// the Encoder (192.168.1.23) misses while tick mod 16 is below 4 and the device at
/// `k_demo_missing` misses every time.
std::int64_t demo_outcome(const device& d, std::int64_t tick);

}  // namespace quorvel
