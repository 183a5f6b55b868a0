#pragma once

// The terminal of a run without one.

#include <memory>

#include "base.hpp"
#include "platform/terminal.hpp"

namespace quorvel {

/// A terminal of no cells: it shows nothing, reads no input and leaves standard input and
/// output alone. Its pump ends input (`closed`) when the process is asked to end, as
/// `stop_watch` catches the requests, from the time it is opened until it is destroyed.
[[nodiscard]] expected<std::unique_ptr<terminal>> open_headless();

}  // namespace quorvel
