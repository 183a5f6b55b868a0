#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "crew.hpp"
#include "monitor.hpp"

namespace quorvel {

/// The probe and lookup slots of a session and the long-lived workers behind them: 8 probe
/// workers, each keeping its ICMP socket, and 2 lookup workers. A slot is taken when work
/// starts and given back when the loop takes its result (`finished`), so at most 8 probes and
/// 2 lookups are in flight, a worker that waits to send its result keeps its slot, and a lookup
/// keeps its slot until the resolver call itself has returned. Slots are counted on the loop's
/// thread alone.
class workers final : public launcher {
 public:
  /// Gives one result to the loop; may wait while the loop's queue is full.
  using sender = std::function<void(result)>;
  /// The system's reverse lookup of an address, as long as it takes.
  using resolver = std::function<std::string(const std::string&)>;

  static constexpr size_t k_probe_slots = 8;
  static constexpr size_t k_lookup_slots = 2;

  /// Probes go out from `source`. A name that took the resolver longer than `limit` is not
  /// used: the result then carries an empty name.
  workers(sender send, std::string source, resolver names,
          std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

  bool probe(const device& d) override;
  bool lookup(const device& d) override;
  void finished(const result& r) override;
  size_t free_probes() const override;

 private:
  // What a worker is given: the device's address and record serial.
  struct job {
    std::string IP;
    std::uint64_t serial;
  };

  size_t probes_ = 0;
  size_t lookups_ = 0;
  crew<job> probe_crew_;
  crew<job> lookup_crew_;
};

}  // namespace quorvel
