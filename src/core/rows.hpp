#pragma once

// The view order: which devices the table shows, and in which order.

#include <cstdint>
#include <vector>

#include "core/device.hpp"

namespace quorvel {

/// The last order `rows` made, and what it was made from: per visible device in table order,
/// the record, its keys' generation and its rank in the VIP order.
struct row_memo {
  struct seen {
    const device* d;
    std::uint64_t generation;
    std::uint64_t major;
    bool operator==(const seen&) const = default;
  };
  sort_order order = sort_order::ip;
  std::vector<seen> from;
  std::vector<device*> sorted;
};

}  // namespace quorvel
