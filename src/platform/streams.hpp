#pragma once

namespace quorvel {

/// Lets std::cout and std::cerr carry UTF-8 text to wherever they go. On a Windows console the
/// text is written as UTF-16, so every character shows whatever the console's code page; on
/// POSIX systems, and when the streams are redirected, the bytes pass unchanged.
void utf8_streams();

}  // namespace quorvel
