// A program for the tests of `command` on Windows; what it does is chosen by its first argument:
//   args A B ...     prints each argument in brackets on a line of its own
//   streams          writes "out" to standard output and "err" to standard error
//   stdin            reads standard input to its end and prints how many bytes came
//   sleep MS [TEXT]  prints TEXT (when given) at once, then sleeps MS milliseconds
//   fail TEXT        prints TEXT and ends with exit status 3
//   spawn MS         starts itself with "sleep MS", prints the child's process id, waits for it
//   hold MS PATH     opens PATH (the rest of the wide command line) for reading and sharing only
//                    reading, as a virus scanner may, and keeps it MS milliseconds
// Without arguments it is an event hook, doing what QUORVEL_TEST_MODE says:
//   record (or unset)  writes its QUORVEL_ variables (the test's own left out), a line "--" and
//                      its standard input into the file QUORVEL_TEST_OUT, as UTF-8
//   spawn              starts itself with "sleep 60000", writes the child's id into
//                      QUORVEL_TEST_OUT, and sleeps 60 s
//   fail               writes "bad thing" to standard error and ends with exit status 5

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string variable(const wchar_t* name) {
  wchar_t value[32768];
  DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
  std::wstring wide(value, n < 32768 ? n : 0);
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(size_t(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

int record() {
  std::string text;
  wchar_t* all = ::GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring entry(e);
    if (entry.rfind(L"QUORVEL_", 0) != 0 || entry.rfind(L"QUORVEL_TEST_", 0) == 0) continue;
    int size = ::WideCharToMultiByte(CP_UTF8, 0, e, -1, nullptr, 0, nullptr, nullptr);
    std::string line(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, e, -1, line.data(), size, nullptr, nullptr);
    text += line.c_str();
    text += "\n";
  }
  ::FreeEnvironmentStringsW(all);
  text += "--\n";
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin))
    text.append(buffer, n);
  std::FILE* out = std::fopen(variable(L"QUORVEL_TEST_OUT").c_str(), "wb");
  if (out == nullptr) return 2;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return 0;
}

int spawn(const char* ms);

int hook() {
  std::string mode = variable(L"QUORVEL_TEST_MODE");
  if (mode == "fail") {
    std::fputs("bad thing\n", stderr);
    return 5;
  }
  if (mode == "spawn") {
    std::FILE* out = std::freopen(variable(L"QUORVEL_TEST_OUT").c_str(), "w", stdout);
    if (out == nullptr) return 2;
    return spawn("60000");
  }
  return record();
}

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
  if (argc == 1) return hook();
  std::string mode = argv[1];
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
