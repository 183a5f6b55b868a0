// The live session: the real terminal, the mailbox shared with every worker, the ticker and
// the jobs that run on threads of their own.

#include "session/session.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/ping.hpp"
#include "platform/resolve.hpp"
#include "services/discovery.hpp"
#include "services/weather.hpp"
#include "session/headless.hpp"
#include "session/loop.hpp"
#include "session/ticker.hpp"
#include "session/workers.hpp"

namespace quorvel {

namespace {

/// Reads the neighbour table, or reports that the watched adapter changed or went away.
scan read_neighbours(const network& net) {
  auto chosen = choose(networks(), net.IP, "");
  if (!chosen || chosen->Range != net.Range || chosen->MAC != net.MAC)
    return {{}, k_adapter_changed, true};
  return neighbors(*chosen);
}

/// Starts every background job on a thread of its own. Each holds only copies and the shared
/// mailbox, sends one value and ends; nothing waits for it.
class live_jobs final : public jobs {
 public:
  live_jobs(std::shared_ptr<box> b, network net, std::string location, std::string exe)
      : box_(std::move(b)),
        net_(std::move(net)),
        location_(std::move(location)),
        exe_(std::move(exe)) {}

  void scan() override {
    std::thread([b = box_, net = net_] { b->send(read_neighbours(net)); }).detach();
  }
  void weather() override {
    std::thread([b = box_, place = location_] {
      b->send(weather_msg{quorvel::weather(place)});
    }).detach();
  }
  void check() override {
    std::thread([b = box_] {
      auto offer = available();
      b->send(offer ? box::message(std::move(*offer)) : box::message(offer.error()));
    }).detach();
  }
  void stage(const release& r) override {
    std::thread([b = box_, r, exe = exe_] {
      auto staged = quorvel::stage(r, config::update_url, config::update_key, exe);
      b->send(staged ? box::message(staged_msg{std::move(*staged)}) : box::message(staged.error()));
    }).detach();
  }

 private:
  std::shared_ptr<box> box_;
  network net_;
  std::string location_;
  std::string exe_;
};

}  // namespace

expected<std::string> session(monitor& m, data_folder& files, const settings& s,
                              const watcher& watch, const std::string& exe) {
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
  live_jobs work(b, m.net, s.location, exe);
  workers probes([b](result r) { b->send(std::move(r)); }, m.net.IP, reverse_name);
  session_state st;
  std::optional<event_hook> hook;
  if (!s.hook.empty()) hook.emplace(s.hook, m.net.Range.text());
  loop_parts parts{
      m, st, s, term, work, probes, out, moment::now, watch, hook ? &*hook : nullptr};
  std::string staged = run_loop(parts, *b);
  // The caller writes the final state itself once the last write here is over; one that
  // failed, or was never begun, leaves the inventory to write.
  b->close();
  settle(m, saver);
  return staged;
}

}  // namespace quorvel
