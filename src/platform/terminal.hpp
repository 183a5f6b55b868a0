#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "core/base.hpp"
#include "ui/grid.hpp"
#include "ui/input.hpp"

namespace quorvel {

/// The full-screen console: alternate screen, hidden cursor, raw input, diffed output.
/// Destroying it (or any way out of the process, crash signals included) gives the terminal back.
class terminal {
 public:
  /// Takes over standard input and output; fails when either is not a terminal.
  [[nodiscard]] static expected<std::unique_ptr<terminal>> open();
  virtual ~terminal() = default;

  /// Width and height in cells.
  virtual std::pair<int, int> size() const = 0;
  /// Shows a frame, writing only the cells that differ from the last frame shown.
  virtual void show(const grid& g) = 0;
  /// Forgets what is on screen: the next `show` repaints every cell.
  virtual void resync() = 0;
  /// Rings the terminal's bell (BEL).
  virtual void bell() = 0;
  /// Sets the window title. Only the characters the screen would show for `text` reach the
  /// terminal, so a title can never steer it. The title from before the terminal was opened is
  /// given back with the terminal.
  virtual void title(std::string_view text) = 0;
  /// Starts the input pump on its own thread. `sink` gets every event (it may block while the
  /// receiver is full); `closed` is called once when input ends, on SIGTERM or SIGHUP. After
  /// an outside stop the terminal is given back, and taken again when the program goes on,
  /// followed by a resize event: the receiver should resync and show a frame.
  /// The pump stops when the terminal is destroyed, which waits for it: a `sink` blocked on a
  /// full receiver must return once the receiver has gone (a closed queue drops the value).
  virtual void start(std::function<void(terminal_event)> sink, std::function<void()> closed) = 0;
};

}  // namespace quorvel
