#include "grid.hpp"

#include "text.hpp"

namespace quorvel {

std::string grid::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x)
    append_utf8(out, at(x, y).ch);
  return out;
}

}  // namespace quorvel
