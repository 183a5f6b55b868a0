#include "platform/memory.hpp"

namespace quorvel {

// The process heap of Windows shares itself between threads and decommits free ranges itself.
void settle_allocator() {}

void give_back_memory() {}

}  // namespace quorvel
