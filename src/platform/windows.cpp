#include "platform/windows.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvel {

void* system_procedure(const wchar_t* dll, const char* name) {
  HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<void*>(::GetProcAddress(module, name)) : nullptr;
}

namespace {

std::atomic<void (*)()> g_session_ended{nullptr};

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && w) {
    if (auto ended = g_session_ended.load()) ended();
    ::Sleep(INFINITE);
  }
  return ::DefWindowProcW(window, message, w, l);
}

void session_window() {
  WNDCLASSEXW kind{};
  kind.cbSize = sizeof kind;
  kind.lpfnWndProc = on_session_message;
  kind.hInstance = ::GetModuleHandleW(nullptr);
  kind.lpszClassName = L"quorvel-session";
  if (!::RegisterClassExW(&kind)) return;
  HWND window = ::CreateWindowExW(0, kind.lpszClassName, L"Quorvel", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, kind.hInstance, nullptr);
  if (!window) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

void watch_session_end(void (*ended)()) {
  g_session_ended = ended;
  static const bool started = [] {
    std::thread(session_window).detach();
    return true;
  }();
  (void)started;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(std::size_t(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

std::string system_message(DWORD code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buffer = nullptr;
  DWORD size =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = size > 0 ? narrow(std::wstring_view(buffer, size)) : std::string();
  ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Started once and never cleaned up: workers may still use sockets while the process ends.
bool winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Inside quotes, backslashes are literal unless a quote follows them: then they are doubled,
  // and one more escapes the quote. Backslashes before the closing quote are doubled too.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

namespace {

// What lets someone put a file into a folder, remove or rename one there, or change who may.
constexpr std::uint32_t k_folder_writes =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

bool trusted(trustee who) {
  return who == trustee::user || who == trustee::system || who == trustee::administrators ||
         who == trustee::creator;
}

// Whether a user of one kind, in `groups`, may change the folder: the first entry to allow or
// deny a right settles it.
bool kind_may_write(const std::vector<access_entry>& dacl, std::initializer_list<trustee> groups) {
  std::uint32_t allowed = 0, denied = 0;
  for (const access_entry& e : dacl) {
    if (e.inherit_only || std::find(groups.begin(), groups.end(), e.who) == groups.end()) continue;
    if (e.allow) {
      allowed |= e.rights & ~denied;
    } else {
      denied |= e.rights & ~allowed;
    }
  }
  return (allowed & k_folder_writes) != 0;
}

trustee trustee_of(PSID sid, PSID user) {
  if (!sid || !::IsValidSid(sid)) return trustee::other;
  if (user && ::EqualSid(sid, user)) return trustee::user;
  const std::pair<WELL_KNOWN_SID_TYPE, trustee> known[] = {
      {WinLocalSystemSid, trustee::system},
      {WinBuiltinAdministratorsSid, trustee::administrators},
      {WinCreatorOwnerSid, trustee::creator},
      {WinCreatorOwnerRightsSid, trustee::creator},
      {WinWorldSid, trustee::everyone},
      {WinAuthenticatedUserSid, trustee::signed_in},
      {WinBuiltinUsersSid, trustee::users},
      {WinAnonymousSid, trustee::anonymous},
  };
  for (const auto& [type, who] : known)
    if (::IsWellKnownSid(sid, type)) return who;
  return trustee::other;
}

}  // namespace

folder_verdict judge_folder(trustee owner, const std::optional<std::vector<access_entry>>& dacl) {
  if (owner != trustee::user && owner != trustee::system && owner != trustee::administrators)
    return folder_verdict::other_owner;
  if (!dacl) return folder_verdict::writable_by_others;
  // An entry for a single other user or group is not weighed against denying ones: the program
  // and the user's profile make no such entries, and an allowing one is reason enough to refuse.
  for (const access_entry& e : *dacl)
    if (e.allow && !e.inherit_only && (e.rights & k_folder_writes) && !trusted(e.who) &&
        e.who != trustee::everyone && e.who != trustee::signed_in && e.who != trustee::users &&
        e.who != trustee::anonymous)
      return folder_verdict::writable_by_others;
  // Each kind of other user with the groups such a user is always in.
  using enum trustee;
  if (kind_may_write(*dacl, {everyone}) || kind_may_write(*dacl, {everyone, signed_in}) ||
      kind_may_write(*dacl, {everyone, signed_in, users}) || kind_may_write(*dacl, {anonymous}))
    return folder_verdict::writable_by_others;
  return folder_verdict::safe;
}

folder_verdict judge_folder(PSID owner, const ACL* dacl, PSID user) {
  if (!dacl) return judge_folder(trustee_of(owner, user), std::nullopt);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  std::vector<access_entry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* found = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &found)) return folder_verdict::writable_by_others;
    const auto* header = static_cast<const ACE_HEADER*>(found);
    bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!allow && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both kinds of entry have the same layout: header, mask, then the SID.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(found);
    DWORD mask = ace->Mask;
    ::MapGenericMask(&mask, &mapping);
    entries.push_back({trustee_of(&ace->SidStart, user), allow,
                       (header->AceFlags & INHERIT_ONLY_ACE) != 0, mask});
  }
  return judge_folder(trustee_of(owner, user), entries);
}

}  // namespace quorvel
