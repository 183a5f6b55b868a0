#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base.hpp"

namespace quorvel {

/// RFC 3339 local time with whole seconds and the zone offset ("Z" at UTC):
/// 2024-03-05T14:03:09+01:00.
std::string rfc3339_seconds(wall_time t);

/// RFC 3339 local time with as many fraction digits as needed (up to nine, trailing zeros
/// dropped): 2024-03-05T14:03:09.1234567+01:00. Where the local form cannot say the time
/// exactly (a local year past 9999 or before 0001, or an offset with seconds, as zones had
/// before standard time), the time is written in UTC ("Z") instead, so that it reads back as
/// the same time. The same holds for `rfc3339_seconds`.
std::string rfc3339_nanos(stamp t);

/// Reads an RFC 3339 time (fraction optional, "Z" or a numeric offset) from 0001-01-01T00:00:00Z
/// to the end of 9999 (UTC). Nothing on failure.
std::optional<stamp> parse_rfc3339(std::string_view text);

/// Local-time texts of the screen.
std::string clock_text(wall_time t);    ///< Tue 05 Mar 2024 14:03:09
std::string first_seen_text(stamp t);   ///< 2024-03-05 14:03
std::string detail_time_text(stamp t);  ///< 05 Mar 2024 14:03:09

}  // namespace quorvel
