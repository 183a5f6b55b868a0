#pragma once

namespace quorvel {

/// Lets std::cout and std::cerr carry UTF-8 text to wherever they go. On a Windows console the
/// text is written as UTF-16, so every character shows whatever the console's code page; on
/// POSIX systems, and when the streams are redirected, the bytes pass unchanged.
void utf8_streams();

/// When the program is the only process on its console, the window closes as soon as it ends:
/// it was started from Explorer, not from a shell. Then this writes "Press any key to close
/// this window." and waits for a key, so that the last words can be read. Elsewhere, and on
/// POSIX systems, it does nothing.
void hold_console_window();

}  // namespace quorvel
