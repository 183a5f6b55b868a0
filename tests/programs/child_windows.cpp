// A program for the tests of `command` on Windows; what it does is chosen by its first argument:
//   args A B ...     prints each argument in brackets on a line of its own
//   streams          writes "out" to standard output and "err" to standard error
//   stdin            reads standard input to its end and prints how many bytes came
//   sleep MS [TEXT]  prints TEXT (when given) at once, then sleeps MS milliseconds
//   fail TEXT        prints TEXT and ends with exit status 3
//   spawn MS         starts itself with "sleep MS", prints the child's process id, waits for it
//   hold MS PATH     opens PATH (the rest of the wide command line) for reading and sharing only
//                    reading, as a virus scanner may, and keeps it MS milliseconds

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int spawn(const char* ms) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"child sleep " + std::to_wstring(std::stoi(ms));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
    return 2;
  }
  std::printf("%lu\n", started.dwProcessId);
  std::fflush(stdout);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  return 0;
}

// The file is named by the rest of the wide command line, after "hold MS ", so any name works.
int hold(const char* ms) {
  std::wstring line = ::GetCommandLineW();
  std::size_t at = 0;
  for (int word = 0; word < 3 && at != std::wstring::npos; ++word)
    at = line.find(L' ', at + 1);
  if (at == std::wstring::npos) return 2;
  HANDLE file = ::CreateFileW(line.substr(at + 1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  ::Sleep(DWORD(std::stoul(ms)));
  ::CloseHandle(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) {
      std::printf("[%s]\n", argv[i]);
    }
  } else if (mode == "streams") {
    std::fputs("err\n", stderr);
    std::fputs("out\n", stdout);
  } else if (mode == "stdin") {
    std::size_t total = 0;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) {
      total += n;
    }
    std::printf("read %zu\n", total);
  } else if (mode == "sleep" && argc > 2) {
    if (argc > 3) {
      std::printf("%s\n", argv[3]);
      std::fflush(stdout);
    }
    ::Sleep(DWORD(std::stoul(argv[2])));
  } else if (mode == "spawn" && argc > 2) {
    return spawn(argv[2]);
  } else if (mode == "hold" && argc > 3) {
    return hold(argv[2]);
  } else if (mode == "fail" && argc > 2) {
    std::printf("%s\n", argv[2]);
    return 3;
  } else {
    return 64;
  }
  return 0;
}
