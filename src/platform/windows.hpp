#pragma once

// Helpers shared by the Windows platform files: owned handles, UTF-8 and UTF-16, the system's
// words for a failure, Winsock's start and command lines. Nothing outside src/platform
// includes this header.

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network.hpp"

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

/// The address of the procedure `name` of the system library `dll`, loaded from the system
/// folder alone (never from beside the program, the current folder or the search path) and kept
/// for the life of the process; null when either is missing. For the libraries that are not
/// KnownDLLs, whose import by name would take a copy planted beside a downloaded program.
void* system_procedure(const wchar_t* dll, const char* name);

/// `system_procedure` as a pointer to a function of type `F`.
template <class F>
F* system_function(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F*>(system_procedure(dll, name));
}

/// Calls `ended` when the user logs off or the system shuts down, from a hidden top-level window
/// ("quorvel-session") on a thread of its own, started at the first call and kept for the life
/// of the process; a later call replaces `ended`. A process that has loaded user32, as this
/// program has, gets no console event for those; its top-level windows get WM_QUERYENDSESSION
/// and WM_ENDSESSION instead (a message-only window gets no broadcast). After `ended` the
/// window's thread never returns to the system, which may end the process once it does: the
/// program saves and exits by itself.
void watch_session_end(void (*ended)());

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

/// Who an owner or an entry of an access list is, as the data folder's check tells them apart.
/// `creator` is the owner's stand-in (CREATOR OWNER, OWNER RIGHTS).
enum class trustee {
  user,
  system,
  administrators,
  creator,
  everyone,
  signed_in,
  users,
  anonymous,
  other
};

/// One entry of an access list as the data folder's check reads it.
struct access_entry {
  trustee who = trustee::other;
  bool allow = true;          ///< an allowing entry; else a denying one
  bool inherit_only = false;  ///< passed on to what is made inside only, no right on the folder
  std::uint32_t rights = 0;   ///< generic rights mapped to the rights on a folder
};

enum class folder_verdict { safe, other_owner, writable_by_others };

/// The data folder's rule. The owner must be the user, SYSTEM or the Administrators group (an
/// elevated run's folders belong to that group, which a normal run's token holds for deny only),
/// and nobody but the user, SYSTEM and the Administrators may add, remove or rename what is in
/// it or change who may: entries for the groups that take in other users are read in order as
/// the system reads them (the first to allow or deny a right settles it), and an entry that
/// allows any other trustee such a right is refused whatever comes before it. No access list
/// (an empty `dacl`) lets everyone do everything.
folder_verdict judge_folder(trustee owner, const std::optional<std::vector<access_entry>>& dacl);

/// `judge_folder` over a real owner and access list, `user` being the running user.
folder_verdict judge_folder(PSID owner, const ACL* dacl, PSID user);

/// The absolute URL a redirect's Location `location` names, taken relative to `base` (an
/// absolute http or https URL).
std::string redirect_url(std::string_view base, std::string_view location);

}  // namespace quorvel
