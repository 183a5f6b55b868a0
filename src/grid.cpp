#include "grid.hpp"

#include <algorithm>

#include "text.hpp"

namespace quorvel {

namespace {

// What is left of a wide character whose other half is written over.
void blank(cell& c) {
  c.ch = U' ';
  c.marks = {};
}

}  // namespace

void grid::fill(const cell& c) {
  const cell value = c;
  std::fill(cells_.begin(), cells_.end(), value);
}

void grid::place(int x, int y, const cell& c) {
  const int last = wide(c.ch) ? x + 1 : x;
  if (x > 0 && at(x, y).ch == cell::continuation) blank(at(x - 1, y));
  if (last + 1 < width_ && at(last + 1, y).ch == cell::continuation) blank(at(last + 1, y));
  at(x, y) = c;
  if (last > x) {
    at(last, y) = c;
    at(last, y).ch = cell::continuation;
    at(last, y).marks = {};
  }
}

void grid::attach(int x, int y, char32_t mark) {
  for (char32_t& m : at(x, y).marks) {
    if (m == 0) {
      m = mark;
      return;
    }
  }
}

std::string grid::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) {
    const cell& c = at(x, y);
    if (c.ch == cell::continuation) continue;
    append_utf8(out, c.ch);
    for (char32_t m : c.marks)
      if (m != 0) append_utf8(out, m);
  }
  return out;
}

}  // namespace quorvel
