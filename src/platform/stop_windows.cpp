#include "platform/windows.hpp"

#include <atomic>
#include <utility>

#include "platform/stop.hpp"

namespace quorvel {

namespace {

// The event that wakes `wait`, where the control handler (on a thread of the system's) finds
// it.
std::atomic<HANDLE> g_wake{nullptr};

// For the console closing, log-off and shutdown the system ends the process once this returns,
// so it does not: the session ends, start-up saves and the program exits by itself, well inside
// the few seconds the system waits. After the watch (while a restarted build runs) the events
// are the new build's to act on.
BOOL WINAPI on_control(DWORD type) {
  if (HANDLE e = g_wake.load()) ::SetEvent(e);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct stop_watch::state {
  unique_handle wake;
  bool owner = false;  ///< `g_wake` is this watch's
  std::atomic<bool> cancelled{false};
};

stop_watch::stop_watch(std::unique_ptr<state> s) : state_(std::move(s)) {}

expected<std::unique_ptr<stop_watch>> stop_watch::watch() {
  auto s = std::make_unique<state>();
  s->wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!s->wake) return fail("CreateEvent: " + system_message(::GetLastError()));
  HANDLE none = nullptr;
  if (!g_wake.compare_exchange_strong(none, s->wake.get()))
    return fail("already watching for a stop");
  s->owner = true;
  // The handler stays for the life of the process: the final save after the session must not
  // be cut short by a closing console either.
  static const bool installed = ::SetConsoleCtrlHandler(on_control, TRUE) != 0;
  (void)installed;
  watch_session_end([] {
    if (HANDLE e = g_wake.load()) ::SetEvent(e);
  });
  return std::unique_ptr<stop_watch>(new stop_watch(std::move(s)));
}

stop_watch::~stop_watch() {
  if (state_->owner) g_wake = nullptr;
}

bool stop_watch::wait() {
  ::WaitForSingleObject(state_->wake.get(), INFINITE);
  return !state_->cancelled;
}

void stop_watch::cancel() {
  state_->cancelled = true;
  ::SetEvent(state_->wake.get());
}

}  // namespace quorvel
