#include "workers.hpp"

#include <memory>
#include <utility>

#include "discovery.hpp"
#include "platform/ping.hpp"

namespace quorvel {

workers::workers(sender send, std::string source, resolver names, std::chrono::milliseconds limit)
    : probe_crew_(k_probe_slots,
                  [send, source] {
                    auto echoes = std::make_shared<pinger>(source);
                    return [send, echoes](const job& j) {
                      send(result{j.IP, j.serial, echoes->ping(j.IP), {}, false});
                    };
                  }),
      lookup_crew_(k_lookup_slots, [send, names, limit] {
        return [send, names, limit](const job& j) {
          send(result{j.IP, j.serial, 0, resolve(j.IP, limit, names), true});
        };
      }) {}

bool workers::probe(const device& d) {
  if (probes_ >= k_probe_slots || !probe_crew_.start({d.IP, d.serial})) return false;
  ++probes_;
  return true;
}

bool workers::lookup(const device& d) {
  if (lookups_ >= k_lookup_slots || !lookup_crew_.start({d.IP, d.serial})) return false;
  ++lookups_;
  return true;
}

void workers::finished(const result& r) {
  size_t& used = r.dns ? lookups_ : probes_;
  if (used > 0) --used;
}

size_t workers::free_probes() const {
  return k_probe_slots - probes_;
}

}  // namespace quorvel
