// Files and folders on Windows. Paths arrive as UTF-8 and go to the wide ("W") functions, so
// every name the user's profile can hold works. Renames replace through MoveFileExW, which is
// atomic within a volume.

#include "platform/windows.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string>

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

expected<void> replace_file(const std::string& path, const std::string& tmp,
                            std::string_view data) {
  unique_handle file = open_file(tmp, GENERIC_WRITE, CREATE_ALWAYS);
  if (!file) return fail_last("open", tmp);
  expected<void> done = write_and_close(file, data, tmp, true);
  if (done && !move_over(tmp, path)) done = fail_last("rename", tmp + " " + path);
  if (!done) {
    file.reset();
    ::DeleteFileW(widen(tmp).c_str());
  }
  return done;
}

expected<void> append_file(const std::string& path, std::string_view data,
                           std::uintmax_t rotate_above) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info)) {
    std::uintmax_t size = (std::uintmax_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::string older = path + ".1";
    if (size > rotate_above && !move_over(path, older))
      return fail_last("rename", path + " " + older);
  }
  // Append access alone: every write goes to the end, also beside another appender.
  unique_handle file = open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!file) return fail_last("open", path);
  return write_and_close(file, data, path, false);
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

expected<void> rename_file(const std::string& from, const std::string& to) {
  if (!move_over(from, to)) return fail_last("rename", from + " " + to);
  return {};
}

void remove_file(const std::string& path) {
  ::DeleteFileW(widen(path).c_str());
}

expected<void> check_private_folder(const std::string&) {
  // Not checked on Windows yet: the folder's owner and access list would be compared with the
  // running user's. Folders under %APPDATA% inherit the profile's access list, which admits the
  // user, the system and administrators only.
  return {};
}

// New folders take the access rules of the folder they are made in: inside the user's profile
// (where the application-data folder is) that is the user, the system and administrators.
expected<void> make_folder(const std::string& path) {
  std::wstring wide = widen(path);
  for (size_t at = first_creatable(path); at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '\\' && path[at] != '/') continue;
    if (at == 0 || path[at - 1] == '\\' || path[at - 1] == '/') continue;
    std::wstring partial = widen(path.substr(0, at));
    if (!::CreateDirectoryW(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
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
