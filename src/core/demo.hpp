#pragma once

#include "core/base.hpp"
#include "core/monitor.hpp"

namespace quorvel {

/// Fills the monitor with the demo network: the adapter "Stage", the weather text and eight
/// sample devices, each with 56 seconds of history before `now`.
void load_demo(monitor& m, moment now);

}  // namespace quorvel
