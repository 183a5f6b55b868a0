// This program's own process on Windows: its path, its command line, and starting its next
// build with the same arguments.

#include "platform/windows.hpp"

#include <shellapi.h>

#include <cstdio>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quorvel {

struct process::handle {
  unique_handle process;
};

process::process(std::unique_ptr<handle> h) : handle_(std::move(h)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;
process::~process() = default;

void keep_running_on_write_errors() {
  // Windows reports a failed write as its error; no signal ends the program for it.
}

void load_system_libraries_only() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

expected<std::string> executable() {
  // The path is cut short, without an error, when the buffer is too small.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return fail("GetModuleFileName: " + system_message(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// Windows refuses to replace or remove the file of a running program, so the file at the path
// the program was started from holds its image; only a rename of the running file (another
// instance's restart) moves it away, and then this reads the build that took its place.
expected<std::string> executable_image() {
  auto path = executable();
  if (!path) return std::unexpected(path.error());
  auto bytes = read_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail("open " + *path + ": " + system_message(ERROR_FILE_NOT_FOUND));
  return std::move(**bytes);
}

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(narrow(words[i]));
  }
  ::LocalFree(words);
  return out;
}

expected<process> start(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote_argument(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_argument(arg);
  }
  std::wstring wide_line = widen(line);
  // The new build gets this process's standard streams, whatever they are (console, file or
  // pipe), so they must be inheritable.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE* streams[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    *streams[i] = ::GetStdHandle(ids[i]);
    if (*streams[i] != nullptr && *streams[i] != INVALID_HANDLE_VALUE)
      ::SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  std::fflush(nullptr);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(widen(program).c_str(), wide_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &started))
    return fail("start " + program + ": " + system_message(::GetLastError()));
  ::CloseHandle(started.hThread);
  auto h = std::make_unique<process::handle>();
  h->process.reset(started.hProcess);
  return process(std::move(h));
}

expected<void> wait(process child) {
  HANDLE h = child.get().process.get();
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
    return fail("wait: " + system_message(::GetLastError()));
  DWORD status = 0;
  if (!::GetExitCodeProcess(h, &status)) return fail("wait: " + system_message(::GetLastError()));
  if (status == 0) return {};
  return fail("exit status " + std::to_string(status));
}

}  // namespace quorvel
