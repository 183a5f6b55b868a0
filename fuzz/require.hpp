#pragma once

#include <cstdlib>

namespace quorvel::fuzz {

/// Ends the run, which libFuzzer reports with the input, when a property does not hold.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace quorvel::fuzz
