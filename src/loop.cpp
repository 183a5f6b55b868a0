#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "grid.hpp"
#include "mailbox.hpp"
#include "screen.hpp"
#include "session.hpp"

namespace quorvel {

namespace {

using namespace std::chrono_literals;

struct tick_msg {};
struct closed_msg {};
struct weather_msg {
  std::string text;
};
struct staged_msg {
  std::string path;
};

using box = mailbox<terminal_event, closed_msg, tick_msg, result, scan, weather_msg, release,
                    staged_msg, error>;
// Terminal events, quit, ticks (coalesced), results, then one each of the job kinds; errors 2.
constexpr std::array<size_t, box::kinds> k_capacity{8, 1, 1, 32, 1, 1, 1, 1, 2};

/// Reads the neighbour table, or reports that the watched adapter changed or went away.
scan read_neighbours(const network& net) {
  auto chosen = choose(networks(), net.IP, "");
  if (!chosen || chosen->Range != net.Range || chosen->MAC != net.MAC)
    return {{}, k_adapter_changed, true};
  return neighbors(*chosen);
}

/// Starts every background job and worker on a thread of its own. Each thread holds only
/// copies and the shared mailbox, sends one value and ends; nothing waits for it.
class live_jobs final : public jobs, public launcher {
 public:
  live_jobs(std::shared_ptr<box> b, network net, std::string location)
      : box_(std::move(b)), net_(std::move(net)), location_(std::move(location)) {}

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
    std::thread([b = box_, r] {
      auto staged = quorvel::stage(r);
      b->send(staged ? box::message(staged_msg{std::move(*staged)}) : box::message(staged.error()));
    }).detach();
  }

  bool probe(const device& d) override {
    if (probes_ >= k_probe_slots) return false;
    std::thread([b = box_, source = net_.IP, ip = d.IP, serial = d.serial] {
      b->send(result{ip, serial, ping(source, ip), {}, false});
    }).detach();
    ++probes_;
    return true;
  }
  bool lookup(const device& d) override {
    if (lookups_ >= k_lookup_slots) return false;
    std::thread([b = box_, ip = d.IP, serial = d.serial] {
      b->send(result{ip, serial, 0, resolve(ip), true});
    }).detach();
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

  std::shared_ptr<box> box_;
  network net_;
  std::string location_;
  // Slots in use, counted on the loop's thread alone: a slot is taken when work starts and
  // given back when the loop takes the work's result, so a worker waiting to send keeps it.
  size_t probes_ = 0;
  size_t lookups_ = 0;
};

/// Offers one tick a second; a tick the loop has not taken yet makes the next one drop.
class ticker {
 public:
  explicit ticker(std::shared_ptr<box> b)
      : thread_([b = std::move(b), this](std::stop_token stop) { run(stop, *b); }) {}
  ~ticker() {
    thread_.request_stop();
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop, box& b) {
    auto next = std::chrono::steady_clock::now() + 1s;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, stop, next, [] { return false; })) {
      if (stop.stop_requested()) return;
      b.offer(tick_msg{});
      next += 1s;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + 1s;
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

void paint(terminal& t, monitor& m) {
  auto [w, h] = t.size();
  grid g(w, h);
  draw(m, g, moment::now());
  t.show(g);
}

}  // namespace

expected<std::string> session(monitor& m, const settings& s) {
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
  auto clock = std::make_unique<ticker>(b);
  live_jobs work(b, m.net, s.location);
  session_state st;

  tick_work(m, st, s, work, work, moment::now());
  paint(term, m);
  for (;;) {
    box::message msg = b->receive();
    moment now = moment::now();
    if (auto* e = std::get_if<terminal_event>(&msg)) {
      if (auto* k = std::get_if<key>(e)) {
        if (on_key(m, st, work, *k) == verdict::quit) return std::string();
      } else {
        term.resync();
      }
      paint(term, m);
    } else if (std::holds_alternative<closed_msg>(msg)) {
      return std::string();
    } else if (std::holds_alternative<tick_msg>(msg)) {
      tick_work(m, st, s, work, work, now);
      paint(term, m);
    } else if (auto* r = std::get_if<result>(&msg)) {
      on_result(m, *r, work, now);
    } else if (auto* sc = std::get_if<scan>(&msg)) {
      on_scan(m, st, s, *sc, now);
    } else if (auto* w = std::get_if<weather_msg>(&msg)) {
      m.weather = w->text;
    } else if (auto* rel = std::get_if<release>(&msg)) {
      on_release(m, st, s, work, *rel);
    } else if (auto* staged = std::get_if<staged_msg>(&msg)) {
      return staged->path;
    } else if (auto* err = std::get_if<error>(&msg)) {
      on_update_failure(m, *err, now.wall);
    }
  }
}

}  // namespace quorvel
