// Standard output and error on a Windows console: the console shows bytes in its own code page
// (often an OEM one), so UTF-8 text is handed to it as UTF-16 instead.

#include "platform/windows.hpp"

#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/streams.hpp"

namespace quorvel {

namespace {

// How many bytes at the end of `s` start a character whose other bytes have not come yet.
size_t unfinished(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// A stream buffer that writes to a console. It keeps the bytes of a character cut by the end of
// a write until the rest arrives, so a character is never split into two replacement marks.
class console_buffer final : public std::streambuf {
 public:
  explicit console_buffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
    return write_whole() ? traits_type::not_eof(c) : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, size_t(n));
    return write_whole() ? n : 0;
  }

 private:
  // Writes the whole characters held; false when the console refuses them.
  bool write_whole() {
    size_t whole = pending_.size() - unfinished(pending_);
    std::wstring text = widen(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    for (std::wstring_view rest = text; !rest.empty();) {
      DWORD n = 0;
      if (!::WriteConsoleW(console_, rest.data(), DWORD(rest.size()), &n, nullptr) || n == 0)
        return false;
      rest.remove_prefix(n);
    }
    return true;
  }

  HANDLE console_;
  std::string pending_;
};

// The buffers live as long as the process: the streams are used until its end.
void to_console(std::ostream& stream, DWORD which, std::optional<console_buffer>& buffer) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return;
  buffer.emplace(handle);
  stream.rdbuf(&*buffer);
}

}  // namespace

void utf8_streams() {
  std::cout.flush();
  std::cerr.flush();
  static std::optional<console_buffer> out, err;
  to_console(std::cout, STD_OUTPUT_HANDLE, out);
  to_console(std::cerr, STD_ERROR_HANDLE, err);
}

void hold_console_window() {
  // A shell, or the build that waits for this one after an update, is a second process here.
  DWORD ids[2];
  if (::GetConsoleProcessList(ids, 2) != 1) return;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return;
  std::cout.flush();
  std::cerr << "Press any key to close this window.\n";
  std::cerr.flush();
  // Keys typed before the question do not answer it; any key pressed after does, without Enter.
  ::FlushConsoleInputBuffer(in);
  ::SetConsoleMode(in, ENABLE_EXTENDED_FLAGS);
  for (;;) {
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &n) || n == 0) break;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
  ::SetConsoleMode(in, mode | ENABLE_EXTENDED_FLAGS);
}

}  // namespace quorvel
