// The Windows console as a terminal. Virtual-terminal output and input modes make it speak the
// same sequences as a POSIX terminal, so the frame painter and the key decoder are shared; this
// file only sets the modes, moves bytes and gives everything back.

#include "platform/windows.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>

#include "core/text.hpp"
#include "platform/terminal.hpp"
#include "ui/console_input.hpp"
#include "ui/input.hpp"
#include "ui/paint.hpp"

namespace quorvel {

namespace {

// Alternate screen, hidden cursor, no line wrapping (a cell in the last column must never
// scroll the screen), default rendition.
constexpr std::string_view k_enter = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m";
// The way back, also ending a synchronized frame that a crash may have cut short.
constexpr std::string_view k_leave = "\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

// The console's own names for the bits that the mode arithmetic names by value.
static_assert(console_mode::processed_input == ENABLE_PROCESSED_INPUT);
static_assert(console_mode::window_input == ENABLE_WINDOW_INPUT);
static_assert(console_mode::insert == ENABLE_INSERT_MODE);
static_assert(console_mode::quick_edit == ENABLE_QUICK_EDIT_MODE);
static_assert(console_mode::extended_flags == ENABLE_EXTENDED_FLAGS);
static_assert(console_mode::virtual_terminal_input == ENABLE_VIRTUAL_TERMINAL_INPUT);
static_assert(console_mode::processed_output == ENABLE_PROCESSED_OUTPUT);
static_assert(console_mode::wrap_at_eol == ENABLE_WRAP_AT_EOL_OUTPUT);
static_assert(console_mode::virtual_terminal_processing == ENABLE_VIRTUAL_TERMINAL_PROCESSING);
static_assert(console_mode::no_auto_return == DISABLE_NEWLINE_AUTO_RETURN);

// The console's state to give back and the flags of the control handler, kept where the handler
// (on a thread of the system's) and the crash paths find them. The module's only mutable global,
// and why one terminal at a time may be open. The handles, modes and code pages are written
// before `armed` is set and only read while it is.
struct console_context {
  std::atomic<bool> taken{false};     ///< a terminal is open and owns this context
  std::atomic<bool> armed{false};     ///< the console's modes are changed: restore them
  std::atomic<bool> stopped{false};   ///< the window is closing, or the user logs off
  std::atomic<HANDLE> wake{nullptr};  ///< event that wakes the input pump
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  console_modes found;
  UINT in_code_page = 0;
  UINT out_code_page = 0;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  std::array<wchar_t, 1024> title{};  ///< the window title to give back
};

console_context g_console;

// Writes UTF-8 to the console as UTF-16, which needs no particular code page.
bool write_console(HANDLE out, std::string_view utf8) {
  std::wstring text = widen(utf8);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteConsoleW(out, rest.data(), DWORD(rest.size()), &n, nullptr) || n == 0) {
      return false;
    }
    rest.remove_prefix(n);
  }
  return true;
}

// Gives the console back once, from whichever way out comes first. Allocates nothing, so a
// crash path may call it.
void restore() noexcept {
  if (!g_console.armed.exchange(false)) {
    return;
  }
  DWORD n = 0;
  ::WriteConsoleA(g_console.out, k_leave.data(), DWORD(k_leave.size()), &n, nullptr);
  console_modes back = restored_modes(g_console.found);
  ::SetConsoleMode(g_console.in, back.in);
  ::SetConsoleMode(g_console.out, back.out);
  ::SetConsoleCP(g_console.in_code_page);
  ::SetConsoleOutputCP(g_console.out_code_page);
  ::SetConsoleTitleW(g_console.title.data());
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* e) {
  restore();
  return g_console.previous_filter ? g_console.previous_filter(e) : EXCEPTION_CONTINUE_SEARCH;
}

// abort() (std::terminate ends there) raises SIGABRT before it ends the process.
void on_abort(int) {
  restore();
}

void wake_pump() {
  if (HANDLE e = g_console.wake.load()) {
    ::SetEvent(e);
  }
}

// Runs on a thread of the system's. Ctrl+C and Ctrl+Break sent by another program end the
// session like a stop signal on POSIX; after the session (while a restarted build runs) they
// are the new build's to act on. Closing the window, logging off and shutting down end the
// process when this returns, so it does not: the session ends, start-up saves, and the program
// exits by itself, well inside the few seconds the system waits.
BOOL WINAPI on_control(DWORD type) {
  g_console.stopped = true;
  wake_pump();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

void on_session_end() {
  g_console.stopped = true;
  wake_pump();
}

// The handler and the window stay for the life of the process: the final save after the session
// must not be cut short by a closing window or a logoff either.
void install_control_handler() {
  static const bool installed = ::SetConsoleCtrlHandler(on_control, TRUE) != 0;
  watch_session_end(on_session_end);
  (void)installed;
}

std::unexpected<error> system_error(std::string_view what) {
  return fail(std::string(what) + ": " + system_message(::GetLastError()));
}

console_record record_of(const INPUT_RECORD& r) {
  console_record out;
  if (r.EventType == KEY_EVENT) {
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    out.what = console_record::kind::key;
    out.down = k.bKeyDown != 0;
    out.unit = char16_t(k.uChar.UnicodeChar);
    out.repeat = k.wRepeatCount;
    out.virtual_key = k.wVirtualKeyCode;
  } else if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
    out.what = console_record::kind::resize;
  }
  return out;
}

DWORD wait_ms(std::optional<steady_time> deadline) {
  if (!deadline) {
    return INFINITE;
  }
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? DWORD(left.count()) : 0;
}

class windows_terminal final : public terminal {
 public:
  windows_terminal() = default;
  ~windows_terminal() override;

  expected<void> setup();
  std::pair<int, int> size() const override;
  void show(const grid& g) override;
  void resync() override { shown_.reset(); }
  void bell() override { write_console(g_console.out, "\a"); }
  void title(std::string_view text) override {
    ::SetConsoleTitleW(widen(encode(on_screen(text).substr(0, 255))).c_str());
  }
  void start(std::function<void(terminal_event)> sink, std::function<void()> closed) override;

 private:
  void pump(const std::function<void(terminal_event)>& sink, const std::function<void()>& closed);
  bool read_input(const std::function<void(terminal_event)>& sink);

  unique_handle wake_;
  console_decoder records_;
  input_decoder keys_;
  std::optional<grid> shown_;
  void (*previous_abort_)(int) = SIG_DFL;
  std::atomic<bool> quit_{false};
  std::thread pump_;
};

expected<void> windows_terminal::setup() {
  wake_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake_) {
    return system_error("CreateEvent");
  }
  g_console.wake = wake_.get();
  g_console.in_code_page = ::GetConsoleCP();
  g_console.out_code_page = ::GetConsoleOutputCP();
  g_console.title.fill(L'\0');
  ::GetConsoleTitleW(g_console.title.data(), DWORD(g_console.title.size()));
  install_control_handler();
  g_console.previous_filter = ::SetUnhandledExceptionFilter(on_crash);
  previous_abort_ = std::signal(SIGABRT, on_abort);
  g_console.armed = true;
  console_modes vt = full_screen_modes(g_console.found, vt_input::yes);
  if (!::SetConsoleMode(g_console.in, vt.in) &&
      !::SetConsoleMode(g_console.in, full_screen_modes(g_console.found, vt_input::no).in)) {
    return system_error("SetConsoleMode");
  }
  if (!::SetConsoleMode(g_console.out, vt.out)) {
    return fail(
        "the console shows no terminal sequences: clear \"Use legacy console\" in the window's "
        "properties (Windows 10 or later is needed)");
  }
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  write_console(g_console.out, k_enter);
  return {};
}

windows_terminal::~windows_terminal() {
  if (pump_.joinable()) {
    quit_ = true;
    wake_pump();
    pump_.join();
  }
  // The console goes back before the crash paths do, so a crash in between still finds them.
  restore();
  std::signal(SIGABRT, previous_abort_);
  ::SetUnhandledExceptionFilter(g_console.previous_filter);
  g_console.wake = nullptr;
  g_console.taken = false;
}

std::pair<int, int> windows_terminal::size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(g_console.out, &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width > 0 && height > 0) {
      return {width, height};
    }
  }
  return {80, 24};
}

void windows_terminal::show(const grid& g) {
  // Windows 10 and later show 24-bit colours in every console that takes VT output.
  std::string bytes = paint(shown_ ? &*shown_ : nullptr, g, colour_mode::true_colour);
  if (bytes.empty()) {
    return;
  }
  // After a failed write the screen holds an unknown mix of frames: paint all of the next.
  if (write_console(g_console.out, bytes)) {
    shown_ = g;
  } else {
    shown_.reset();
  }
}

void windows_terminal::start(std::function<void(terminal_event)> sink,
                             std::function<void()> closed) {
  if (pump_.joinable()) {
    return;
  }
  pump_ = std::thread(
      [this, sink = std::move(sink), closed = std::move(closed)] { pump(sink, closed); });
}

void windows_terminal::pump(const std::function<void(terminal_event)>& sink,
                            const std::function<void()>& closed) {
  std::array<HANDLE, 2> waits{g_console.in, wake_.get()};
  for (;;) {
    if (quit_) {
      return;
    }
    if (g_console.stopped) {
      return closed();
    }
    for (const key& k : keys_.expire(std::chrono::steady_clock::now())) {
      sink(k);
    }
    DWORD ready = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE,
                                           wait_ms(keys_.deadline()));
    if (ready == WAIT_FAILED) {
      return closed();
    }
    if (ready == WAIT_OBJECT_0 && !read_input(sink)) {
      return closed();
    }
  }
}

// Reads the records there are and passes on what they complete. False when the console fails.
bool windows_terminal::read_input(const std::function<void(terminal_event)>& sink) {
  std::array<INPUT_RECORD, 64> buffer{};
  DWORD n = 0;
  if (!::ReadConsoleInputW(g_console.in, buffer.data(), DWORD(buffer.size()), &n)) {
    return false;
  }
  console_input got;
  for (DWORD i = 0; i < n; ++i) {
    records_.take(record_of(buffer[i]), got);
  }
  if (got.resized) {
    sink(resize{});
  }
  for (const key& k : keys_.feed(got.bytes, std::chrono::steady_clock::now())) {
    sink(k);
  }
  return true;
}

}  // namespace

expected<std::unique_ptr<terminal>> terminal::open() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD in_mode = 0;
  DWORD out_mode = 0;
  if (!::GetConsoleMode(in, &in_mode) || !::GetConsoleMode(out, &out_mode)) {
    // mintty without ConPTY, an editor's output panel or a redirection gives pipes.
    return fail(
        "standard input and output must be a terminal: run it in Windows Terminal, the console, "
        "or with winpty");
  }
  if (g_console.taken.exchange(true)) {
    return fail("terminal already open");
  }
  g_console.in = in;
  g_console.out = out;
  g_console.found = {in_mode, out_mode};
  g_console.stopped = false;
  auto t = std::make_unique<windows_terminal>();
  if (auto ready = t->setup(); !ready) {
    return std::unexpected(ready.error());
  }
  return t;
}

}  // namespace quorvel
