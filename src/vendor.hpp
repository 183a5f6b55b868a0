#pragma once

#include <string_view>

namespace quorvel {

/// The manufacturer of a MAC address from the built-in MA-L list: the organisation name,
/// "Private MAC" for a locally administered address, or "Unknown". The table is built on the
/// first call (thread-safe) and only read afterwards.
std::string_view vendor(std::string_view mac);

}  // namespace quorvel
