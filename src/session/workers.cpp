/*
 * Carries out probes and lookups within fixed slot counts. A start takes a slot first, then hands
 * the address and serial to the echo service, a probe lane or the lookup crew; the outcome reaches
 * the loop through the sender, and finished gives the slot back. Starts and finished must run on
 * one thread, since the counts have no lock.
 */
#include "session/workers.hpp"

#include <memory>
#include <utility>

#include "services/discovery.hpp"

namespace quorvel {

workers::workers(sender send, std::string source, resolver names, std::chrono::milliseconds limit)
    : echoes_(open_echo_service(
          source,
          [send](std::uint64_t serial, std::string IP, std::int64_t ms) {
            send(result{.IP = std::move(IP), .serial = serial, .ms = ms, .name = {}, .dns = false});
          })),
      probe_lanes_(
          k_probe_slots,
          [source] {
            // Runs on the lane's own thread, so each lane gets its own pinger; the shared pointer
            // keeps the lambda copyable, as std::function needs.
            auto echoes = std::make_shared<pinger>(source);
            return [echoes](const job& j) {
              return result{.IP = j.IP,
                            .serial = j.serial,
                            .ms = echoes->ping(j.IP),
                            .name = {},
                            .dns = false};
            };
          },
          send),
      lookup_crew_(k_lookup_slots, [send, names, limit] {
        return [send, names, limit](const job& j) {
          send(result{.IP = j.IP,
                      .serial = j.serial,
                      .ms = 0,
                      .name = resolve(j.IP, limit, names),
                      .dns = true});
        };
      }) {}

bool workers::probe(const device& d) {
  if (!probes_.try_take()) return false;
  if (echoes_ ? echoes_->send(d.serial, d.IP) : probe_lanes_.start({d.IP, d.serial})) return true;
  // The start failed, so no result will come to free the slot.
  probes_.give_back();
  return false;
}

bool workers::lookup(const device& d) {
  if (!lookups_.try_take()) return false;
  if (lookup_crew_.start({d.IP, d.serial})) return true;
  lookups_.give_back();
  return false;
}

void workers::finished(const result& r) {
  (r.dns ? lookups_ : probes_).give_back();
}

size_t workers::free_probes() const {
  return k_probe_slots - probes_.used();
}

}  // namespace quorvel
