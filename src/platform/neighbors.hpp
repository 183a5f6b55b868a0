#pragma once

#include <string>

#include "core/base.hpp"
#include "core/network.hpp"

namespace quorvel {

/// The system's neighbour table for the adapter `net`, as text that `parse` reads (one
/// neighbour per line). An error only when the table cannot be read at all: an adapter without
/// entries gives empty text.
[[nodiscard]] expected<std::string> neighbor_table(const network& net);

}  // namespace quorvel
