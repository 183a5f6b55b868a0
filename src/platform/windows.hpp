#pragma once

// Helpers shared by the Windows platform files: owned handles, UTF-8 and UTF-16, the system's
// words for a failure, Winsock's start and command lines. Nothing outside src/platform
// includes this header.

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network.hpp"

namespace quorvel {

/// An owned kernel handle, closed when it goes out of scope. Both null and
/// INVALID_HANDLE_VALUE count as no handle.
class unique_handle {
 public:
  explicit unique_handle(HANDLE handle = nullptr) : handle_(handle) {}
  unique_handle(unique_handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  /// Closes what it holds and takes `handle` instead.
  void reset(HANDLE handle = nullptr) {
    if (valid()) {
      ::CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

/// The system's words for a Win32 error code, from `module`'s message table when one is given,
/// without the final line break; "error N" when there are none.
std::string system_message(DWORD code, HMODULE module = nullptr);

/// True once Winsock is started for this process (at the first call, from any thread).
bool winsock();

/// One argument quoted so that CommandLineToArgvW and the C runtime give it back exactly.
std::string quote_argument(std::string_view arg);

/// What the system's adapter list (from GetAdaptersAddresses) says of each interface.
std::vector<interface_info> interfaces_of(const IP_ADAPTER_ADDRESSES* first);

/// The outcome of one IcmpSendEcho2Ex call from the count of replies it stored and its reply
/// buffer: the round trip in ms of the first reply when its status is success, else a miss.
std::int64_t echo_outcome(DWORD replies, const unsigned char* buffer);

/// The absolute URL a redirect's Location `location` names, taken relative to `base` (an
/// absolute http or https URL).
std::string redirect_url(std::string_view base, std::string_view location);

}  // namespace quorvel
