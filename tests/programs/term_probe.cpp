// A tiny user of the terminal for the tests that run it on a pseudo-terminal. It shows "ready",
// then ends the way its argument says:
//   quit   at once, normally
//   wait   runs the input pump and writes one row per event until input ends or a stop signal
//   segv   by a memory fault
//   abort  by std::abort
#include <sys/mman.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/terminal.hpp"

namespace {

using quorvel::key;

std::string describe(const quorvel::terminal_event& e, const quorvel::terminal& t) {
  if (std::holds_alternative<quorvel::resize>(e)) {
    auto [w, h] = t.size();
    return "resize " + std::to_string(w) + "x" + std::to_string(h);
  }
  const key& k = std::get<key>(e);
  switch (k.what) {
    case key::kind::character: return "char " + std::to_string(std::uint32_t(k.ch));
    case key::kind::escape: return "escape";
    case key::kind::ctrl_c: return "ctrl-c";
    case key::kind::up: return "up";
    case key::kind::down: return "down";
    case key::kind::page_up: return "page-up";
    case key::kind::page_down: return "page-down";
    case key::kind::other: return "other";
  }
  return "?";
}

void write_row(quorvel::grid& g, int y, std::string_view text) {
  for (int x = 0; x < g.width() && x < int(text.size()); ++x) {
    g.at(x, y).ch = char32_t(text[size_t(x)]);
  }
}

int run_pump(quorvel::terminal& t, quorvel::grid& g) {
  std::mutex m;
  std::condition_variable changed;
  std::deque<quorvel::terminal_event> events;
  bool closed = false;
  t.start(
      [&](quorvel::terminal_event e) {
        std::lock_guard lock(m);
        events.push_back(e);
        changed.notify_one();
      },
      [&] {
        std::lock_guard lock(m);
        closed = true;
        changed.notify_one();
      });
  std::unique_lock lock(m);
  for (int row = 1;; ++row) {
    changed.wait(lock, [&] { return closed || !events.empty(); });
    if (events.empty()) {
      return 0;
    }
    // As the session does: after a resize (or going on after a stop) every cell is painted.
    if (std::holds_alternative<quorvel::resize>(events.front())) {
      t.resync();
    }
    write_row(g, row % g.height(), describe(events.front(), t));
    events.pop_front();
    t.show(g);
  }
}

void fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view how = argc > 1 ? argv[1] : "quit";
  auto opened = quorvel::terminal::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    return 1;
  }
  quorvel::terminal& t = **opened;
  quorvel::grid g(30, 10);
  // A title with what a hostile name could carry: only what the screen would show gets out.
  t.title("probe \x1b]0;evil\x07 \xff title");
  t.bell();
  write_row(g, 0, "ready");
  t.show(g);
  if (how == "wait") {
    return run_pump(t, g);
  }
  if (how == "segv") {
    fault();
  }
  if (how == "abort") {
    std::abort();
  }
  return 0;
}
