#include "platform/memory.hpp"

#include <malloc.h>

namespace quorvel {

namespace {

// A freed block or heap end above this goes back to the system. Fixed thresholds also keep
// glibc from raising them after each big block it frees: the 4 MB inventory document raised
// them to 4 MB and 8 MB, after which whole megabytes of every heap stayed with the process.
constexpr int k_return_above = 1 << 20;

}  // namespace

void settle_allocator() {
  // glibc gives every thread that allocates an arena of its own, up to eight per core. The
  // job threads come and go, each leaving an arena of the size of what it read (the neighbour
  // table: megabytes at 16,000 hosts) that no later job may use; the threads here allocate
  // seldom, so sharing one heap costs them little.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, k_return_above);
  ::mallopt(M_TRIM_THRESHOLD, k_return_above);
}

void give_back_memory() {
  ::malloc_trim(0);
}

}  // namespace quorvel
