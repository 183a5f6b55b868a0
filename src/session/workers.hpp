#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/monitor.hpp"
#include "platform/ping.hpp"
#include "platform/wake.hpp"
#include "session/crew.hpp"

namespace quorvel {

/// Tokens that bound how many jobs of one kind are in flight: taken when a job starts, given
/// back when its result has been taken. Counted on one thread.
class slots {
 public:
  explicit slots(size_t capacity) : capacity_(capacity) {}
  /// Takes a slot when one is free; never waits.
  bool try_take() {
    if (used_ >= capacity_) return false;
    ++used_;
    return true;
  }
  void give_back() {
    if (used_) --used_;
  }
  size_t used() const { return used_; }

 private:
  size_t capacity_;
  size_t used_ = 0;
};

/// A fixed number of long-lived threads, each with a lane of its own that holds one job: the
/// hand-off between one starting thread (the loop) and the crew without a lock that all share.
/// `start` puts the job into an idle lane and wakes that lane's thread alone, and only when it
/// sleeps; a thread that was still sending its last result finds the job when it comes back.
///
/// Each thread builds its worker once, with `make`, and then runs job after job with it. A job's
/// work makes an outcome; the lane is idle again from the moment the work is done, before the
/// outcome is delivered, so a caller that keeps at most `size` jobs whose outcomes it has not
/// taken always finds an idle lane. Threads start on first need and are detached: destroying the
/// lanes ends every idle thread at once and every busy one after its job, drops jobs not yet
/// begun, and nothing waits for them.
template <class Job, class Outcome>
class lanes {
 public:
  using worker = std::function<Outcome(const Job&)>;
  using deliver = std::function<void(Outcome)>;

  lanes(size_t size, std::function<worker()> make, deliver out)
      : lanes_(make_lanes(size)), make_(std::move(make)), out_(std::move(out)), started_(size) {}
  ~lanes() {
    for (auto& l : lanes_) {
      if (l->state.exchange(k_closed, std::memory_order_acq_rel) == k_asleep) wake_one(l->state);
    }
  }
  lanes(const lanes&) = delete;
  lanes& operator=(const lanes&) = delete;

  /// Hands `job` to an idle lane without waiting: a running thread's first, else a new thread's.
  /// False, with the job dropped, when no lane is idle or no thread for one can be started.
  bool start(Job job) {
    for (size_t i = 0; i < lanes_.size(); ++i)
      if (started_[i] && give(*lanes_[i], job)) return true;
    for (size_t i = 0; i < lanes_.size(); ++i) {
      if (started_[i]) continue;
      lanes_[i]->job = std::move(job);
      lanes_[i]->state.store(k_given, std::memory_order_release);
      try {
        std::thread([l = lanes_[i], make = make_, out = out_] { run(*l, make(), out); }).detach();
      } catch (const std::system_error&) {
        lanes_[i]->state.store(k_idle, std::memory_order_release);
        return false;
      }
      started_[i] = true;
      return true;
    }
    return false;
  }

  /// Threads started so far.
  size_t threads() const {
    size_t n = 0;
    for (bool s : started_)
      n += s;
    return n;
  }

 private:
  // A lane's state. Only the starting thread moves a lane from idle or asleep to given, and
  // only the lane's thread from given to idle or from idle to asleep; closing wins over all.
  static constexpr std::uint32_t k_idle = 0;    ///< no job; the thread is awake
  static constexpr std::uint32_t k_asleep = 1;  ///< no job; the thread sleeps on `state`
  static constexpr std::uint32_t k_given = 2;   ///< `job` is the thread's, until it is idle
  static constexpr std::uint32_t k_closed = 3;

  struct lane {
    std::atomic<std::uint32_t> state = k_idle;
    Job job{};
  };

  static std::vector<std::shared_ptr<lane>> make_lanes(size_t size) {
    std::vector<std::shared_ptr<lane>> all;
    for (size_t i = 0; i < size; ++i)
      all.push_back(std::make_shared<lane>());
    return all;
  }

  // Puts `job` into `l` when it is idle, waking its thread when it sleeps.
  static bool give(lane& l, Job& job) {
    std::uint32_t seen = l.state.load(std::memory_order_acquire);
    for (;;) {
      if (seen != k_idle && seen != k_asleep) return false;
      l.job = std::move(job);
      if (l.state.compare_exchange_weak(seen, k_given, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        break;
      job = std::move(l.job);  // the thread went to sleep meanwhile: try again
    }
    if (seen == k_asleep) wake_one(l.state);
    return true;
  }

  static void run(lane& l, const worker& work, const deliver& out) {
    for (;;) {
      std::uint32_t seen = l.state.load(std::memory_order_acquire);
      if (seen == k_closed) return;
      if (seen == k_idle) {
        l.state.compare_exchange_strong(seen, k_asleep, std::memory_order_acq_rel);
        continue;
      }
      if (seen == k_asleep) {
        sleep_while(l.state, k_asleep);
        continue;
      }
      Outcome done = work(l.job);
      seen = k_given;
      bool open = l.state.compare_exchange_strong(seen, k_idle, std::memory_order_acq_rel);
      out(std::move(done));
      if (!open) return;
    }
  }

  std::vector<std::shared_ptr<lane>> lanes_;
  std::function<worker()> make_;
  deliver out_;
  std::vector<bool> started_;  ///< lanes with a thread, as the starting thread knows them
};

/// The probe and lookup slots of a session and the long-lived workers behind them: the
/// platform's echo service (one socket and one thread for all probes), or where it has none 8
/// probe workers, each keeping its ICMP socket and a lane of its own; and 2 lookup workers. A slot
/// is taken when work starts and given back when the loop takes its result (`finished`), so at most
/// 8 probes and 2 lookups are in flight, a worker that waits to send its result keeps its slot, and
/// a lookup keeps its slot until the resolver call itself has returned. Slots are counted on the
/// loop's thread alone.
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

  slots probes_{k_probe_slots};
  slots lookups_{k_lookup_slots};
  std::unique_ptr<echo_service> echoes_;
  lanes<job, result> probe_lanes_;
  crew<job> lookup_crew_;
};

}  // namespace quorvel
