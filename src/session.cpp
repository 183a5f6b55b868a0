// The live session: the real terminal, the mailbox shared with every worker, the ticker and
// the jobs that run on threads of their own.

#include "session.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "crew.hpp"
#include "discovery.hpp"
#include "loop.hpp"
#include "platform/ping.hpp"
#include "ticker.hpp"
#include "weather.hpp"

namespace quorvel {

namespace {

/// Reads the neighbour table, or reports that the watched adapter changed or went away.
scan read_neighbours(const network& net) {
  auto chosen = choose(networks(), net.IP, "");
  if (!chosen || chosen->Range != net.Range || chosen->MAC != net.MAC)
    return {{}, k_adapter_changed, true};
  return neighbors(*chosen);
}

/// Starts every background job on a thread of its own, and probes and lookups on long-lived
/// workers. Each holds only copies and the shared mailbox and sends one value per job; nothing
/// waits for them.
class live_jobs final : public jobs, public launcher {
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

  bool probe(const device& d) override {
    if (probes_ >= k_probe_slots || !probe_crew_.start({d.IP, d.serial})) return false;
    ++probes_;
    return true;
  }
  bool lookup(const device& d) override {
    if (lookups_ >= k_lookup_slots || !lookup_crew_.start({d.IP, d.serial})) return false;
    ++lookups_;
    return true;
  }
  void finished(const result& r) override {
    size_t& used = r.dns ? lookups_ : probes_;
    if (used > 0) --used;
  }

 private:
  static constexpr size_t k_probe_slots = 8;
  static constexpr size_t k_lookup_slots = 2;

  // What a probe or lookup worker is given: the device's address and record serial.
  struct job {
    std::string IP;
    std::uint64_t serial;
  };

  std::shared_ptr<box> box_;
  network net_;
  std::string location_;
  std::string exe_;
  // Slots in use, counted on the loop's thread alone: a slot is taken when work starts and
  // given back when the loop takes the work's result, so a worker waiting to send keeps it.
  size_t probes_ = 0;
  size_t lookups_ = 0;
  // Probes and lookups run on long-lived workers, one per slot.
  crew<job> probe_crew_{k_probe_slots, [b = box_, source = net_.IP] {
                          return [b, source](const job& j) {
                            b->send(result{j.IP, j.serial, ping(source, j.IP), {}, false});
                          };
                        }};
  crew<job> lookup_crew_{k_lookup_slots, [b = box_] {
                           return [b](const job& j) {
                             b->send(result{j.IP, j.serial, 0, resolve(j.IP), true});
                           };
                         }};
};

}  // namespace

expected<std::string> session(monitor& m, data_folder& files, const settings& s,
                              const watcher& watch, const std::string& exe) {
  auto opened = terminal::open();
  if (!opened) return std::unexpected(opened.error());
  terminal& term = **opened;
  auto b = std::make_shared<box>(k_capacity);
  term.start([b](terminal_event e) { b->send(std::move(e)); }, [b] { b->send(closed_msg{}); });
  // Late senders find the mailbox closed and drop what they have.
  struct closer {
    std::shared_ptr<box> b;
    ~closer() { b->close(); }
  } close_on_exit{b};
  ticker clock([b] { b->offer(tick_msg{}); });
  live_jobs work(b, m.net, s.location, exe);
  session_state st;
  loop_parts parts{m, st, s, term, work, work, files, moment::now, watch};
  return run_loop(parts, *b);
}

}  // namespace quorvel
