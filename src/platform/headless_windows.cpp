// The terminal of a run without one: no screen, no input; the console's control events end
// the session.

#include "platform/windows.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/terminal.hpp"

namespace quorvel {

namespace {

// The event that wakes the pump, where the control handler (on a thread of the system's)
// finds it. One headless terminal at a time owns it.
std::atomic<HANDLE> g_wake{nullptr};

// Ctrl+C, Ctrl+Break, the console closing, log-off and shutdown all end the session as `q`
// does. For the last three the system ends the process once this returns, so it does not: the
// session ends, start-up saves and the program exits by itself, well inside the few seconds
// the system waits. After the session (while a restarted build runs) the events are the new
// build's to act on.
BOOL WINAPI on_control(DWORD type) {
  if (HANDLE e = g_wake.load()) ::SetEvent(e);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    ::Sleep(INFINITE);
  return TRUE;
}

class headless_terminal final : public terminal {
 public:
  headless_terminal() = default;
  ~headless_terminal() override;

  expected<void> setup();
  std::pair<int, int> size() const override { return {0, 0}; }
  void show(const grid&) override {}
  void resync() override {}
  void start(std::function<void(terminal_event)> sink, std::function<void()> closed) override;

 private:
  unique_handle wake_;
  bool owner_ = false;  ///< `g_wake` is this terminal's
  std::atomic<bool> quit_{false};
  std::thread pump_;
};

expected<void> headless_terminal::setup() {
  wake_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake_) return fail("CreateEvent: " + system_message(::GetLastError()));
  HANDLE none = nullptr;
  if (!g_wake.compare_exchange_strong(none, wake_.get())) return fail("terminal already open");
  owner_ = true;
  // The handler stays for the life of the process: the final save after the session must not
  // be cut short by a closing console either.
  static const bool installed = ::SetConsoleCtrlHandler(on_control, TRUE) != 0;
  (void)installed;
  return {};
}

headless_terminal::~headless_terminal() {
  if (pump_.joinable()) {
    quit_ = true;
    ::SetEvent(wake_.get());
    pump_.join();
  }
  if (owner_) g_wake = nullptr;
}

void headless_terminal::start(std::function<void(terminal_event)>, std::function<void()> closed) {
  if (pump_.joinable()) return;
  pump_ = std::thread([this, closed = std::move(closed)] {
    ::WaitForSingleObject(wake_.get(), INFINITE);
    if (!quit_) closed();
  });
}

}  // namespace

expected<std::unique_ptr<terminal>> terminal::open_headless() {
  auto t = std::make_unique<headless_terminal>();
  if (auto ready = t->setup(); !ready) return std::unexpected(ready.error());
  return t;
}

}  // namespace quorvel
