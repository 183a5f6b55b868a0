#pragma once

#include <functional>
#include <string>

#include "grid.hpp"

namespace quorvel {

/// How colours reach the terminal: as 24-bit values, or as the nearest xterm-256 index for
/// terminals that do not announce true colour.
enum class colour_mode { true_colour, xterm_256 };

/// The xterm-256 index nearest to `c` (squared RGB distance) among the colour cube (16-231) and
/// the grey ramp (232-255). The sixteen system colours are left out: users retheme them.
[[nodiscard]] int nearest_256(colour c);

/// The xterm-256 index a colour is shown with in the fallback. The nine palette colours get
/// nine different indexes: each its nearest one, unless a palette colour nearer to that index
/// took it, then its next nearest. Any other colour gets `nearest_256`.
[[nodiscard]] int fallback_256(colour c);

/// The colour mode for the terminal that the environment describes; `get` gives a variable's
/// value (empty when unset). 24-bit when COLORTERM says "truecolor" or "24bit", when TERM names
/// a direct-colour terminal description or a terminal known to show 24-bit colours, or when a
/// variable of such a terminal is set and no multiplexer sits in between; xterm-256 otherwise.
[[nodiscard]] colour_mode colour_mode_for(const std::function<std::string(const char*)>& get);

/// The bytes that turn a terminal showing `before` into one showing `after`. Without `before`,
/// or when its size differs, the screen is cleared and every cell written; otherwise only the
/// cells that differ are. Nothing is assumed about the cursor or the graphic rendition when the
/// bytes start, and nothing relies on line wrapping. The update is wrapped in synchronized output
/// (CSI ? 2026 h ... l); when nothing differs the result is empty.
///
/// Cells are written as UTF-8, one code point each and then the cell's marks; a control
/// character, surrogate, value past U+10FFFF or zero-width character is written as a space, and
/// only marks that are printable zero-width characters are written, so that a cell can never
/// inject a sequence. A wide character and its continuation (see `grid::place`) are written
/// together whenever either changed; a wide character without its continuation, or a
/// continuation without its character, is a space. After a character with marks, the cells its
/// marks would take as characters of their own are written again, for terminals that give a
/// mark a cell.
[[nodiscard]] std::string paint(const grid* before, const grid& after, colour_mode mode);

}  // namespace quorvel
