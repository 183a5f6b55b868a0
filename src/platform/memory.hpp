#pragma once

// How the process's heap holds memory it no longer uses.

namespace quorvel {

/// Sets up the allocator for this program before any other thread starts: every thread shares
/// one heap, and memory freed at the heap's end, and big blocks, go back to the system instead
/// of staying with the process. Nothing changes where the system's allocator already does so.
void settle_allocator();

/// Hands the free pages inside the heap back to the system, after a job that held much for a
/// short while. Nothing happens where the system's allocator does it on its own.
void give_back_memory();

}  // namespace quorvel
