#include "platform/wake.hpp"
#include "platform/windows.hpp"

namespace quorvel {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) {
  // The system compares the word with `old` itself, so a change just before the call is seen.
  ::WaitOnAddress(const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word)),
                  &old, sizeof old, INFINITE);
}

void wake_one(std::atomic<std::uint32_t>& word) {
  ::WakeByAddressSingle(reinterpret_cast<std::uint32_t*>(&word));
}

}  // namespace quorvel
