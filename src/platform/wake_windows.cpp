#include "platform/wake.hpp"

#include "platform/windows.hpp"

namespace quorvel {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

namespace {

using wait_on_address = BOOL WINAPI(volatile VOID*, PVOID, SIZE_T, DWORD);
using wake_by_address = VOID WINAPI(PVOID);

// The address waits are kernelbase's (Windows 8 and later), taken from the system folder at
// first use rather than imported through their API set, which is no KnownDLL. Without them a
// sleeper looks again after a millisecond, which the callers allow.
struct address_calls {
  wait_on_address* wait = system_function<wait_on_address>(L"kernelbase.dll", "WaitOnAddress");
  wake_by_address* wake =
      system_function<wake_by_address>(L"kernelbase.dll", "WakeByAddressSingle");
};

const address_calls& calls() {
  static const address_calls c;
  return c;
}

}  // namespace

void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t old) {
  auto* address = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
  // The system compares the word with `old` itself, so a change just before the call is seen.
  if (auto* wait = calls().wait)
    wait(address, &old, sizeof old, INFINITE);
  else if (word.load() == old)
    ::Sleep(1);
}

void wake_one(std::atomic<std::uint32_t>& word) {
  if (auto* wake = calls().wake) wake(reinterpret_cast<std::uint32_t*>(&word));
}

}  // namespace quorvel
