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

/// The window title: what the summary band tells ("Quorvel: all good", "Quorvel: 2 alerts: VIP
/// 192.168.1.23 Encoder Down", the adapter warning, or the plain counts), with the alert's name.
std::string title_text(const monitor& m);

/// The maker's credits line, whole and in its two parts.
std::string credits();
std::string credits_first();
std::string credits_second();

}  // namespace quorvel
