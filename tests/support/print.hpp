#pragma once

#include <ostream>

#include "core/monitor.hpp"

namespace quorvel {

// Failure messages name health words, filters and orders as the screen does.
inline void PrintTo(health h, std::ostream* out) {
  *out << (h == health::none ? "(none)" : word(h));
}
inline void PrintTo(link_filter f, std::ostream* out) {
  *out << name(f);
}
inline void PrintTo(sort_order o, std::ostream* out) {
  *out << name(o);
}

}  // namespace quorvel
