// The console's modes around the terminal, for the tests under Wine that run this in a real
// terminal (a tmux pane, whose console Wine backs with the pane's tty).
//   check WAY REPORT   sets known modes and code pages on the console, runs itself with
//                      "run WAY" on the same console, and writes into the file REPORT the modes
//                      while the terminal is open ("open IN OUT"), after the run ends
//                      ("after IN OUT INPUT_CP OUTPUT_CP") and the run's exit status
//                      ("status N"), the modes in hexadecimal
//   run WAY EVENTS     opens the terminal, tells the checker through the events named EVENTS
//                      (EVENTS-ready, EVENTS-go) and ends the way WAY says:
//                        quit       at once, normally (exit status 0)
//                        error      with a start-up error after the terminal was taken (1)
//                        ctrl-c     when Ctrl+C arrives as a key, which the checker types into
//                                   the console's input (0)
//                        exception  by an exception that nothing catches (std::terminate)
//                        crash      by a memory fault

#include "platform/windows.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/terminal.hpp"

namespace {

// The modes a classic console window starts with: line editing, echo, Ctrl+C processing,
// mouse, insert and QuickEdit; output processed and wrapped at the end of a line.
constexpr DWORD k_input = 0x1F7;
constexpr DWORD k_output = 0x3;
constexpr UINT k_code_page = 850;

HANDLE event(const std::string& name, bool create) {
  std::wstring wide = quorvel::widen(name);
  return create ? ::CreateEventW(nullptr, TRUE, FALSE, wide.c_str())
                : ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, wide.c_str());
}

std::string modes() {
  DWORD in = 0, out = 0;
  ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &in);
  ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &out);
  char text[64];
  std::snprintf(text, sizeof text, "%lx %lx", in, out);
  return text;
}

// Ctrl+C as a keyboard types it: the key down and up, with the control character.
bool type_ctrl_c(HANDLE in) {
  INPUT_RECORD keys[2]{};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    KEY_EVENT_RECORD& k = keys[i].Event.KeyEvent;
    k.bKeyDown = i == 0;
    k.wRepeatCount = 1;
    k.wVirtualKeyCode = 'C';
    k.uChar.UnicodeChar = 0x03;
    k.dwControlKeyState = LEFT_CTRL_PRESSED;
  }
  DWORD n = 0;
  return ::WriteConsoleInputW(in, keys, 2, &n) && n == 2;
}

int check(const std::string& way, const std::string& report) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!::SetConsoleMode(in, k_input) || !::SetConsoleMode(out, k_output)) return 2;
  ::SetConsoleCP(k_code_page);
  ::SetConsoleOutputCP(k_code_page);
  std::string events = "quorvel-console-" + std::to_string(::GetCurrentProcessId());
  quorvel::unique_handle ready(event(events + "-ready", true)), go(event(events + "-go", true));
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"console run " + quorvel::widen(way) + L" " + quorvel::widen(events);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION run{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &run))
    return 2;
  quorvel::unique_handle process(run.hProcess), thread(run.hThread);
  std::string text;
  HANDLE waits[] = {ready.get(), process.get()};
  if (::WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0) {
    text += "open " + modes() + "\n";
    if (way == "ctrl-c") {
      type_ctrl_c(in);
    } else {
      ::SetEvent(go.get());
    }
  }
  if (::WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 9);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.get(), &status);
  text += "after " + modes() + " " + std::to_string(::GetConsoleCP()) + " " +
          std::to_string(::GetConsoleOutputCP()) + "\n";
  text += "status " + std::to_string(status) + "\n";
  std::FILE* file = ::_wfopen(quorvel::widen(report).c_str(), L"w");
  if (!file) return 2;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return 0;
}

void crash() {
  *static_cast<volatile int*>(nullptr) = 1;
}

int run(const std::string& way, const std::string& events) {
  quorvel::unique_handle ready(event(events + "-ready", false)), go(event(events + "-go", false));
  auto opened = quorvel::terminal::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    return 1;
  }
  std::unique_ptr<quorvel::terminal> t = std::move(*opened);
  std::mutex m;
  std::condition_variable changed;
  bool interrupted = false;
  t->start(
      [&](quorvel::terminal_event e) {
        auto* k = std::get_if<quorvel::key>(&e);
        if (!k || k->what != quorvel::key::kind::ctrl_c) return;
        std::lock_guard lock(m);
        interrupted = true;
        changed.notify_one();
      },
      [] {});
  ::SetEvent(ready.get());
  if (way == "ctrl-c") {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return interrupted; });
    return 0;
  }
  ::WaitForSingleObject(go.get(), 20000);
  if (way == "error") {
    t.reset();
    std::fprintf(stderr, "start-up failed\n");
    return 1;
  }
  if (way == "exception") throw std::runtime_error("nothing catches this");
  if (way == "crash") crash();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc > 3) return check(argv[2], argv[3]);
  if (mode == "run" && argc > 3) return run(argv[2], argv[3]);
  return 64;
}
