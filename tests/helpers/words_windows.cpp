// A program for the tests of starting a process on Windows: writes the words of its own command
// line after the first, as this program reads them (UTF-8 from the wide command line), in
// hexadecimal, one a line, into the file its first argument names; ends with the exit status
// of the environment variable QUORVEL_TEST_STATUS (0 when unset). With QUORVEL_TEST_LOCK naming a
// folder, it first takes that folder's lock, and after the report waits for a file named as
// the report and ".done", then is ended by the system with exit status 9, the lock still held,
// as a killed program would be.

#include "platform/windows.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words = quorvel::command_line(argc, argv);
  if (words.size() < 2) return 2;
  const char* locked = std::getenv("QUORVEL_TEST_LOCK");
  quorvel::folder_lock held;
  if (locked && *locked) {
    auto lock = quorvel::lock_folder(locked);
    if (!lock || !*lock) return 4;
    held = std::move(**lock);
  }
  std::FILE* out = ::_wfopen(quorvel::widen(words[1]).c_str(), L"wb");
  if (!out) return 2;
  for (size_t i = 2; i < words.size(); ++i) {
    for (unsigned char c : words[i])
      std::fprintf(out, "%02x", c);
    std::fputc('\n', out);
  }
  std::fclose(out);
  if (held) {
    std::wstring done = quorvel::widen(words[1] + ".done");
    for (int i = 0; i < 3000 && ::GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
      ::Sleep(10);
    ::TerminateProcess(::GetCurrentProcess(), 9);
  }
  const char* status = std::getenv("QUORVEL_TEST_STATUS");
  return status ? std::atoi(status) : 0;
}
