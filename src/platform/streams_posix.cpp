#include "platform/streams.hpp"

namespace quorvel {

// A POSIX terminal takes the bytes as they are; its locale decides how they show.
void utf8_streams() {}

}  // namespace quorvel
