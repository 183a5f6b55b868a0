#include "session/live_jobs.hpp"

#include <utility>

#include "core/config.hpp"
#include "platform/memory.hpp"
#include "services/discovery.hpp"
#include "services/weather.hpp"

namespace quorvel {

namespace {

/// Reads the neighbour table, or reports that the watched adapter changed or went away.
scan read_neighbours(const network& net) {
  auto chosen = choose(networks(), net.IP, "");
  if (!chosen || chosen->Range != net.Range || chosen->MAC != net.MAC)
    return {{}, k_adapter_changed, true};
  return neighbors(*chosen);
}

}  // namespace

live_jobs::live_jobs(std::shared_ptr<box> b, network net, std::string location, std::string exe,
                     job_crew& crew)
    : box_(std::move(b)),
      net_(std::move(net)),
      location_(std::move(location)),
      exe_(std::move(exe)),
      crew_(crew) {}

void live_jobs::scan() {
  start(job_kind::scan, [b = box_, net = net_] {
    b->send(read_neighbours(net));
    // The reading and the last scan's peers, which the loop has dropped by now, took up to a
    // few megabytes in blocks between the records': their pages go back.
    give_back_memory();
  });
}

void live_jobs::weather() {
  start(job_kind::weather,
        [b = box_, place = location_] { b->send(weather_msg{quorvel::weather(place)}); });
}

void live_jobs::check() {
  start(job_kind::check, [b = box_] {
    auto offer = available();
    b->send(offer ? box::message(std::move(*offer)) : box::message(offer.error()));
  });
}

void live_jobs::stage(const release& r) {
  start(job_kind::stage, [b = box_, r, exe = exe_] {
    auto staged = quorvel::stage(r, config::update_url, config::update_key, exe);
    b->send(staged ? box::message(staged_msg{std::move(*staged)}) : box::message(staged.error()));
  });
}

// This runs on the loop's thread, which never waits to send: the report is offered, and its
// kind has room for one of each job (see `k_capacity`).
void live_jobs::start(job_kind which, std::function<void()> job) {
  auto started = crew_.run(std::move(job));
  if (!started) box_->offer(unstarted_msg{which, started.error()});
}

}  // namespace quorvel
