#pragma once

#include <string>
#include <string_view>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "ui/grid.hpp"

namespace quorvel {

/// Paints one whole frame of the state into `g`, whose size is the screen's. Rewrites
/// `m.selected` to a visible row (or empty) unless the screen is too small.
void draw(monitor& m, grid& g, moment now);

/// The maker's credits line, whole and in its two parts.
std::string credits();
std::string credits_first();
std::string credits_second();

}  // namespace quorvel
