// Files and folders on Windows. Paths arrive as UTF-8 and go to the wide ("W") functions, so
// every name the user's profile can hold works. Renames replace through MoveFileExW, which is
// atomic within a volume.

#include "platform/windows.hpp"

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "path.hpp"
#include "platform/files.hpp"

namespace quorvel {

namespace {

// "open C:\x\devices.tmp: Access is denied", from the calling thread's last error.
std::unexpected<error> fail_last(std::string_view op, std::string_view what,
                                 DWORD code = ::GetLastError()) {
  return fail(std::string(op) + " " + std::string(what) + ": " + system_message(code));
}

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Others may read, write, rename and remove a file while we hold it, as on POSIX systems: the
// log rotates while another instance appends, and a reader never blocks a replace.
constexpr DWORD k_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

unique_handle open_file(const std::string& path, DWORD access, DWORD disposition) {
  return unique_handle(::CreateFileW(widen(path).c_str(), access, k_share, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, data.data(), chunk, &n, nullptr)) {
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

// Writes, optionally flushes to the disk, and closes; the first failure in the system's words.
// Closing a local file reports nothing that the write and the flush have not.
expected<void> write_and_close(unique_handle& file, std::string_view data, const std::string& name,
                               bool flush) {
  if (!write_all(file.get(), data)) return fail_last("write", name);
  if (flush && !::FlushFileBuffers(file.get())) return fail_last("sync", name);
  file.reset();
  return {};
}

// A plain file on a disk: no folder, no link or other reparse point, no pipe or device.
bool is_regular(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::optional<std::uintmax_t> size_of(HANDLE file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return std::nullopt;
  return std::uintmax_t(size.QuadPart);
}

// A write cut short (a full disk, a quota) would leave half a line, and the next one glued onto
// it. The part is taken back while nothing else was appended after it; otherwise the half line
// is at least ended. The append handle cannot shorten the file: a second handle on the same open
// file can, whatever has happened to the name meanwhile.
void take_back(HANDLE file, std::uintmax_t size_before, std::uintmax_t written) {
  unique_handle writer(::ReOpenFile(file, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, k_share,
                                    FILE_FLAG_OPEN_REPARSE_POINT));
  if (writer && size_of(writer.get()) == size_before + written) {
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(size_before);
    if (::SetFilePointerEx(writer.get(), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(writer.get()))
      return;
  }
  DWORD n = 0;
  ::WriteFile(file, "\n", 1, &n, nullptr);
}

bool move_over(const std::string& from, const std::string& to) {
  return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool is_folder(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where the folders that may need creating start: after a drive ("C:\"), after the server and
// share of a network path ("\\server\share\"), or at the beginning of a relative path.
size_t first_creatable(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    size_t at = 2;
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !separator(path[at]))
        ++at;
      ++at;
    }
    return std::min(at, path.size());
  }
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && separator(path[2]) ? 3 : 2;
  return separator(path.empty() ? 'x' : path[0]) ? 1 : 0;
}

// A SID in memory of its own.
struct sid_buffer {
  std::vector<unsigned char> bytes;
  PSID get() { return bytes.data(); }
};

// The running user, from the process's token.
std::optional<sid_buffer> token_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  unique_handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
    return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  sid_buffer out{std::vector<unsigned char>(::GetLengthSid(sid))};
  if (!::CopySid(DWORD(out.bytes.size()), out.get(), sid)) return std::nullopt;
  return out;
}

// Folders made with this descriptor belong to the running user. The owner of a new folder is
// otherwise the token's default owner, which in an elevated run is the Administrators group.
// The access list is left to what the parent passes on.
class owned_by_user {
 public:
  owned_by_user() : user_(token_user()) {
    if (user_ && ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorOwner(&descriptor_, user_->get(), FALSE))
      attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  owned_by_user(const owned_by_user&) = delete;
  owned_by_user& operator=(const owned_by_user&) = delete;
  /// The attributes for CreateDirectoryW; null (the system's defaults) when the user is unknown.
  SECURITY_ATTRIBUTES* get() { return attributes_.nLength ? &attributes_ : nullptr; }

 private:
  std::optional<sid_buffer> user_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

expected<std::optional<std::string>> read_file(const std::string& path) {
  unique_handle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) {
    DWORD code = ::GetLastError();
    if (missing(code)) return std::optional<std::string>();
    return fail_last("open", path, code);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail_last("read", path);
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

expected<std::optional<std::string>> read_regular_file(const std::string& path,
                                                       std::uintmax_t limit) {
  // A link (a reparse point) is opened as itself, never followed; a folder opens too, so that
  // it can be told apart.
  unique_handle file(
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, k_share, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    if (missing(code)) return std::optional<std::string>();
    return fail_last("open", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail_last("stat", path);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return fail(path + " is not a regular file");
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail_last("read", path);
    if (n == 0) return out;
    if (out.size() + n > limit)
      return fail(path + " is larger than " + std::to_string(limit) + " bytes");
    out.append(buffer, n);
  }
}

expected<bool> replace_file(const std::string& path, const std::string& tmp,
                            std::string_view data) {
  // Made anew or not at all: what is already at tmp (another writer's file, a link or junction)
  // is left as it is.
  unique_handle file(::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, k_share, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    return fail_last("open", tmp, code);
  }
  expected<void> done = write_and_close(file, data, tmp, true);
  if (done && !move_over(tmp, path)) done = fail_last("rename", tmp + " " + path);
  if (!done) {
    file.reset();
    ::DeleteFileW(widen(tmp).c_str());
    return std::unexpected(done.error());
  }
  return true;
}

expected<void> append_file(const std::string& path, std::string_view data,
                           std::uintmax_t rotate_above) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    std::uintmax_t size = (std::uintmax_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::string older = path + ".1";
    if (size > rotate_above && !move_over(path, older))
      return fail_last("rename", path + " " + older);
  }
  // Append access alone: every write goes to the end, also beside another appender. A link or
  // junction at the name is opened as itself, and refused below with anything else that is not
  // a plain file.
  unique_handle file(::CreateFileW(
      widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, k_share, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail_last("open", path);
  if (!is_regular(file.get())) return fail(path + " is not a regular file");
  std::optional<std::uintmax_t> before = size_of(file.get());
  if (!before) return fail_last("stat", path);
  // One write, so a line is never split between two appenders.
  std::uintmax_t written = 0;
  while (written < data.size()) {
    DWORD chunk = DWORD(std::min<std::uintmax_t>(data.size() - written, 1u << 30));
    DWORD n = 0;
    bool wrote = ::WriteFile(file.get(), data.data() + written, chunk, &n, nullptr);
    DWORD code = wrote ? ERROR_WRITE_FAULT : ::GetLastError();
    written += n;
    if (!wrote || n == 0) {
      if (written > 0) take_back(file.get(), *before, written);
      return fail_last("write", path, code);
    }
  }
  return {};
}

expected<bool> create_new(const std::string& path, std::string_view data, file_mode) {
  // Windows runs a file by its name's extension, so both modes make the same file.
  unique_handle file = open_file(path, GENERIC_WRITE, CREATE_NEW);
  if (!file) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    return fail_last("create", path, code);
  }
  if (auto done = write_and_close(file, data, path, false); !done) {
    file.reset();
    ::DeleteFileW(widen(path).c_str());
    return std::unexpected(done.error());
  }
  return true;
}

expected<void> rename_file(const std::string& from, const std::string& to,
                           std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds pause{10};
  while (!move_over(from, to)) {
    DWORD code = ::GetLastError();
    auto now = std::chrono::steady_clock::now();
    if (code != ERROR_SHARING_VIOLATION || now >= deadline)
      return fail_last("rename", from + " " + to, code);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  return {};
}

expected<std::vector<std::string>> folder_names(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widen(join_path(folder, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return fail_last("open", folder);
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(search, &found));
  DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail_last("read", folder, code);
  return names;
}

void remove_file(const std::string& path) {
  ::DeleteFileW(widen(path).c_str());
}

bool file_exists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct folder_lock::file {
  unique_handle handle;
};

expected<std::optional<folder_lock>> lock_folder(const std::string& folder) {
  const std::string path = join_path(folder, k_lock_file);
  // Others may open the file too, to try the lock; a link or junction at the name is opened as
  // itself and refused. The handle is not inherited by programs started later.
  auto open_lock = [&](DWORD access, DWORD disposition) {
    return unique_handle(::CreateFileW(widen(path).c_str(), access, k_share, nullptr, disposition,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  };
  unique_handle file = open_lock(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  DWORD code = ::GetLastError();
  // In a folder that takes no changes, a lock file already there is locked through reading.
  if (!file && (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT))
    file = open_lock(GENERIC_READ, OPEN_EXISTING);
  if (!file) return fail_last("open", path);
  if (!is_regular(file.get())) return fail(path + " is not a regular file");
  // The lock belongs to this handle and ends with it, however the process ends.
  OVERLAPPED at{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return std::optional<folder_lock>();
    return fail_last("lock", path, code);
  }
  return folder_lock(std::make_shared<folder_lock::file>(std::move(file)));
}

expected<void> check_private_folder(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = widen(path);
  DWORD code = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return fail_last("stat", path, code);
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  auto user = token_user();
  if (!user) return fail_last("stat", path);
  switch (judge_folder(owner, dacl, user->get())) {
    case folder_verdict::safe: return {};
    case folder_verdict::other_owner:
      return fail("unsafe folder " + path + ": owned by another user");
    case folder_verdict::writable_by_others:
      return fail("unsafe folder " + path + ": writable by others");
  }
  return {};
}

// New folders take the access rules of the folder they are made in: inside the user's profile
// (where the application-data folder is) that is the user, the system and administrators.
expected<void> make_folder(const std::string& path) {
  std::wstring wide = widen(path);
  owned_by_user owner;
  for (size_t at = first_creatable(path); at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '\\' && path[at] != '/') continue;
    if (at == 0 || path[at - 1] == '\\' || path[at - 1] == '/') continue;
    std::wstring partial = widen(path.substr(0, at));
    if (!::CreateDirectoryW(partial.c_str(), owner.get()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail_last("mkdir", path.substr(0, at));
  }
  if (!is_folder(wide)) return fail_last("mkdir", path, ERROR_DIRECTORY);
  return {};
}

expected<std::string> config_folder() {
  PWSTR found = nullptr;
  HRESULT rc = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &found);
  std::string folder = SUCCEEDED(rc) ? narrow(found) : std::string();
  ::CoTaskMemFree(found);
  if (!SUCCEEDED(rc)) return fail("roaming application-data folder: " + system_message(DWORD(rc)));
  return folder;
}

}  // namespace quorvel
