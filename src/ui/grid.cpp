#include "ui/grid.hpp"

#include "core/text.hpp"

namespace quorvel {

void grid::place(int x, int y, const cell& c) {
  const int last = wide(c.ch) ? x + 1 : x;
  if (x > 0 && at(x, y).ch == cell::continuation) at(x - 1, y).ch = U' ';
  if (last + 1 < width_ && at(last + 1, y).ch == cell::continuation) at(last + 1, y).ch = U' ';
  at(x, y) = c;
  if (last > x) {
    at(last, y) = c;
    at(last, y).ch = cell::continuation;
  }
}

std::string grid::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x)
    if (at(x, y).ch != cell::continuation) append_utf8(out, at(x, y).ch);
  return out;
}

}  // namespace quorvel
