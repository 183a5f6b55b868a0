// A program for the tests of starting a process on Windows: writes the words of its own command
// line after the first, as this program reads them (UTF-8 from the wide command line), in
// hexadecimal, one a line, into the file its first argument names; ends with the exit status
// of the environment variable QUORVEL_TEST_STATUS (0 when unset).

#include "platform/windows.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words = quorvel::command_line(argc, argv);
  if (words.size() < 2) return 2;
  std::FILE* out = ::_wfopen(quorvel::widen(words[1]).c_str(), L"wb");
  if (!out) return 2;
  for (size_t i = 2; i < words.size(); ++i) {
    for (unsigned char c : words[i])
      std::fprintf(out, "%02x", c);
    std::fputc('\n', out);
  }
  std::fclose(out);
  const char* status = std::getenv("QUORVEL_TEST_STATUS");
  return status ? std::atoi(status) : 0;
}
