#pragma once

#include <cstdint>
#include <ctime>

namespace quorvel {

/// A moment in the local time zone: the civil fields and the zone's offset at that moment.
struct local_time {
  std::tm fields{};
  long offset = 0;  ///< seconds east of UTC
};

/// Settles the zone that `to_local` follows; called once at start, before other threads run. The
/// Windows C runtime reads TZ only in its own form ("CET-1", "EST5EDT") and would take a zone
/// name such as Europe/Berlin, which MSYS and Cygwin shells set, for UTC: such a TZ is dropped
/// there, so that the system's time zone applies. Elsewhere nothing changes.
void settle_time_zone();

/// The local time of `seconds` since 1970-01-01 UTC, by the system's zone rules. Safe to call
/// from any thread.
local_time to_local(std::int64_t seconds);

}  // namespace quorvel
