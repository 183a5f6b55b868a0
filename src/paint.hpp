#pragma once

#include <string>

#include "grid.hpp"

namespace quorvel {

/// How colours reach the terminal: as 24-bit values, or as the nearest xterm-256 index for
/// terminals that do not announce true colour.
enum class colour_mode { true_colour, xterm_256 };

/// The xterm-256 index nearest to `c` (squared RGB distance) among the colour cube (16-231) and
/// the grey ramp (232-255). The sixteen system colours are left out: users retheme them.
[[nodiscard]] int nearest_256(colour c);

/// The bytes that turn a terminal showing `before` into one showing `after`. Without `before`,
/// or when its size differs, the screen is cleared and every cell written; otherwise only the
/// cells that differ are. Nothing is assumed about the cursor or the graphic rendition when the
/// bytes start, and nothing relies on line wrapping. The update is wrapped in synchronized output
/// (CSI ? 2026 h ... l); when nothing differs the result is empty.
///
/// Cells are written as UTF-8, one code point each; a control character, surrogate or value past
/// U+10FFFF is written as a space so that a cell can never inject a sequence. A wide character
/// and its continuation (see `grid::place`) are written together whenever either changed; a wide
/// character without its continuation, or a continuation without its character, is a space.
[[nodiscard]] std::string paint(const grid* before, const grid& after, colour_mode mode);

}  // namespace quorvel
