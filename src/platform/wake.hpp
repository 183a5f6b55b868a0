#pragma once

// Sleeping on a word of memory until another thread of the process changes it: the cheapest
// wait and wake-up the system has (a futex on Linux, WaitOnAddress on Windows), with no lock.

#include <atomic>
#include <cstdint>

namespace quorvel {

/// Sleeps while `word` holds `old`. May return without a change; the caller looks again.
void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t old);

/// Wakes one thread that sleeps on `word`, if there is one.
void wake_one(std::atomic<std::uint32_t>& word);

}  // namespace quorvel
