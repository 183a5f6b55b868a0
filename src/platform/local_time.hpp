#pragma once

#include <cstdint>
#include <ctime>

namespace quorvel {

/// A moment in the local time zone: the civil fields and the zone's offset at that moment.
struct local_time {
  std::tm fields{};
  long offset = 0;  ///< seconds east of UTC
};

/// The local time of `seconds` since 1970-01-01 UTC, by the system's zone rules. Safe to call
/// from any thread.
local_time to_local(std::int64_t seconds);

}  // namespace quorvel
