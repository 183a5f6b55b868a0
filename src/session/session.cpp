// The live session: the real terminal, the mailbox shared with every worker, the ticker and
// the jobs on their crew.

#include "session/session.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/ping.hpp"
#include "platform/resolve.hpp"
#include "session/headless.hpp"
#include "session/job_crew.hpp"
#include "session/live_jobs.hpp"
#include "session/loop.hpp"
#include "session/ticker.hpp"
#include "session/workers.hpp"

namespace quorvel {

expected<std::string> session(monitor& m, data_folder& files, const settings& s,
                              const watcher& watch, const std::string& exe) {
  // Ended last, after the terminal is restored and the mailbox closed: it waits for the jobs
  // still running, whose sends the closed mailbox drops.
  job_crew crew;
  auto opened = s.headless ? open_headless() : terminal::open();
  if (!opened) return std::unexpected(opened.error());
  terminal& term = **opened;
  auto b = std::make_shared<box>(k_capacity);
  term.start([b](terminal_event e) { b->send(std::move(e)); }, [b] { b->send(closed_msg{}); });
  // Ended after the mailbox is closed, so a report waiting for room there never blocks it.
  inventory_writer saver([&files](const std::string& doc) { return files.inventory.write(doc); },
                         [b](expected<void> done) { b->send(saved_msg{std::move(done)}); });
  // Late senders find the mailbox closed and drop what they have.
  struct closer {
    std::shared_ptr<box> b;
    ~closer() { b->close(); }
  } close_on_exit{b};
  // The demo writes nothing but exports.
  folder_sink folder(files.events, saver);
  demo_sink demo;
  data_sink& out = m.demo ? static_cast<data_sink&>(demo) : folder;
  ticker clock([b] { b->offer(tick_msg{}); });
  live_jobs work(b, m.net, s.location, exe, crew);
  workers probes([b](result r) { b->send(std::move(r)); }, m.net.IP, reverse_name);
  session_state st;
  std::optional<event_hook> hook;
  if (!s.hook.empty()) hook.emplace(s.hook, m.net.Range.text());
  loop_parts parts{m, st, s, term, work, probes, out, moment::now, watch, hook ? &*hook : nullptr};
  std::string staged = run_loop(parts, *b);
  // The caller writes the final state itself once the last write here is over; one that
  // failed, or was never begun, leaves the inventory to write.
  b->close();
  settle(m, saver);
  return staged;
}

}  // namespace quorvel
