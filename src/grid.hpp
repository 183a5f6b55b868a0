#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

/// A 24-bit colour, 0xRRGGBB.
using colour = std::uint32_t;

/// The nine colours of the screen.
namespace palette {
inline constexpr colour background = 0x0D1119;
inline constexpr colour panel = 0x192331;
inline constexpr colour bright = 0xEAF0FA;
inline constexpr colour muted = 0x9CAFC5;
inline constexpr colour accent = 0xFF693D;
inline constexpr colour good = 0x56E4AC;
inline constexpr colour bad = 0xFF5168;
inline constexpr colour warn = 0xFFD269;
inline constexpr colour info = 0x7BCAFF;
}  // namespace palette

/// One character cell of the screen.
struct cell {
  /// The `ch` of the right half of a wide character, which the cell to its left holds.
  static constexpr char32_t continuation = 0;

  char32_t ch = U' ';
  colour fg = palette::bright;
  colour bg = palette::background;
  bool bold = false;
  /// Zero-width characters (`zero_width` of text.hpp) shown with `ch` in this cell, in order,
  /// 0 after the last: the combining marks of a letter, the vowel and final of a Hangul syllable.
  std::array<char32_t, 2> marks{};

  // Written out, without branches: the diff of every frame compares every cell, and a
  // defaulted comparison calls memcmp for the marks.
  bool operator==(const cell& o) const {
    return ((ch ^ o.ch) | (fg ^ o.fg) | (bg ^ o.bg) | (bold ^ o.bold) | (marks[0] ^ o.marks[0]) |
            (marks[1] ^ o.marks[1])) == 0;
  }
};

/// A frame in memory: what rendering writes and the terminal shows. Row-major, (0, 0) top left.
class grid {
 public:
  grid() = default;
  grid(int width, int height) : width_(width), height_(height), cells_(size_t(width) * height) {}

  int width() const { return width_; }
  int height() const { return height_; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  cell& at(int x, int y) { return cells_[size_t(y) * width_ + x]; }
  const cell& at(int x, int y) const { return cells_[size_t(y) * width_ + x]; }
  void fill(const cell& c);

  /// Writes `c` at (x, y), which must be inside. A wide character (`wide` of text.hpp) also
  /// takes (x + 1, y) as its continuation, which must be inside too. A wide character that this
  /// write covers only in part loses its other half, which becomes a space in its own colours.
  void place(int x, int y, const cell& c);

  /// Adds the zero-width character `mark` to the cell at (x, y), which must be inside, after
  /// the marks it has; when it has as many as it keeps, `mark` is left out.
  void attach(int x, int y, char32_t mark);

  /// The characters of row y as UTF-8, each cell's marks after its character, trailing spaces
  /// kept, continuations left out. For tests and debugging.
  std::string row_text(int y) const;

  bool operator==(const grid&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<cell> cells_;
};

}  // namespace quorvel
