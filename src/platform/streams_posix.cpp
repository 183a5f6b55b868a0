#include "platform/streams.hpp"

namespace quorvel {

// A POSIX terminal takes the bytes as they are; its locale decides how they show.
void utf8_streams() {}

// A terminal outlives the program in it.
void hold_console_window() {}

}  // namespace quorvel
