#include "core/schedule.hpp"

#include <algorithm>
#include <tuple>

#include "core/demo.hpp"
#include "core/monitor.hpp"

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto k_slack = 50ms;
constexpr auto k_lookup_wait = 10min;
// The tick's period: a list made on a tick covers the time to the next one.
constexpr auto k_listed = 1s;
// Probe slots kept free for idle VIP devices at most: half of them, so that a network of many
// VIP devices leaves the others slots of their own.
constexpr size_t k_kept_for_vip = 4;

// Due order: VIP devices first, since each is promised a probe every second; then unset `next`
// first, then the earliest.
auto due_key(optional_time next, bool vip) {
  return std::make_tuple(!vip, next.has_value(), next.value_or(steady_time{}));
}

auto due_key(const device* d) {
  return due_key(d->next, d->VIP);
}

// The heap's order: the entry due first comes to the front.
bool later(const due_list::entry& a, const due_list::entry& b) {
  return due_key(b.next, b.VIP) < due_key(a.next, a.VIP);
}

bool due_by(optional_time next, steady_time at) {
  return !next || *next < at;
}

std::chrono::seconds interval(const device& d) {
  if (d.VIP) return 1s;
  if (d.status == health::silent) return 15s;
  return 3s;
}

// When a pass first finds an idle device due: a VIP device once its `next` has passed, any
// other with the slack; one without `next` at once (the clock's start is long past).
steady_time comes_due(optional_time next, bool vip) {
  if (!next) return steady_time{};
  return vip ? *next + 1ns : *next - k_slack + 1ns;
}

}  // namespace

size_t pace_limit(size_t devices) {
  return std::max<size_t>(8, devices * 2 * k_pace_window / 3s);
}

void monitor::schedule(launcher& work, moment now) {
  if (demo) {
    std::vector<device*> all;
    for (auto& [ip, d] : Devices)
      all.push_back(&d);
    std::stable_sort(all.begin(), all.end(),
                     [](const device* a, const device* b) { return due_key(a) < due_key(b); });
    for (device* d : all)
      accept({d->IP, d->serial, demo_outcome(*d, tick), {}, false}, now);
  } else {
    // Each tick walks every device once, which also drops what went stale in the list.
    due_.valid = false;
    due_.ticked = now.steady + k_slack;
    start_due(work, now);
  }
  ++tick;
}

namespace {

// Whether a device without a name may be looked up before `until`.
bool lookup_by(const device& d, steady_time until) {
  return d.Name.empty() && due_by(d.lookup, until);
}

void push(due_list::heaps& heaps, const device& d) {
  std::vector<due_list::entry>& heap = d.VIP ? heaps.vip : heaps.rest;
  heap.push_back({d.IP, d.next, d.VIP});
  std::push_heap(heap.begin(), heap.end(), later);
}

// Lists an idle device for its probe and its lookup: a VIP device whenever it comes due, any
// other when it comes due before `until`.
void list(due_list& due, const device& d) {
  if (d.busy) return;
  bool soon = due_by(d.next, due.until);
  if (soon || d.VIP) push(due.probes, d);
  if (soon && lookup_by(d, due.until)) push(due.lookups, d);
}

// Lists the idle devices, in due order.
void relist(due_list& due, std::map<std::string, device>& devices, steady_time until) {
  for (due_list::heaps* h : {&due.probes, &due.lookups}) {
    h->vip.clear();
    h->rest.clear();
  }
  due.until = until;
  for (auto& [ip, d] : devices)
    list(due, d);
  // A first scan lists every new device at once; later walks list those due within a tick,
  // a third of them at a 3 s interval. Capacity kept for the first would stay with the heaps
  // for the whole session.
  for (due_list::heaps* h : {&due.probes, &due.lookups}) {
    for (std::vector<due_list::entry>* heap : {&h->vip, &h->rest})
      if (heap->capacity() > 2 * heap->size() + 64) heap->shrink_to_fit();
  }
  due.valid = true;
}

// The record `e` names, while it is still in the state it was listed in.
device* holding(std::map<std::string, device>& devices, const due_list::entry& e) {
  auto it = devices.find(e.IP);
  if (it == devices.end()) return nullptr;
  device& d = it->second;
  return d.busy || d.next != e.next || d.VIP != e.VIP ? nullptr : &d;
}

// The entries of `heap` due before `at` that still hold, counted up to `most`.
size_t holding(std::map<std::string, device>& devices, const std::vector<due_list::entry>& heap,
               steady_time at, size_t most) {
  size_t n = 0;
  for (auto e = heap.begin(); e != heap.end() && n < most; ++e)
    n += due_by(e->next, at) && holding(devices, *e) != nullptr;
  return n;
}

enum class attempt { started, refused, later, dropped };

// Offers the due devices of `heap` to `start` in due order until one is refused, and tells
// whether one was. Entries that no longer hold are dropped; refused and `later` ones keep their
// place.
template <class start_fn>
bool offer(std::vector<due_list::entry>& heap, std::map<std::string, device>& devices,
           steady_time soon, start_fn start) {
  // The heap shrinks to [begin, begin + n); the entries that keep their place wait behind it.
  size_t n = heap.size();
  bool refused = false;
  while (!refused && n > 0 && due_by(heap.front().next, soon)) {
    std::pop_heap(heap.begin(), heap.begin() + n, later);
    --n;
    device* d = holding(devices, heap[n]);
    attempt a = d ? start(*d) : attempt::dropped;
    refused = a == attempt::refused;
    if (a != attempt::refused && a != attempt::later) {
      std::swap(heap[n], heap.back());
      heap.pop_back();
    }
  }
  for (size_t i = n; i < heap.size(); ++i)
    std::push_heap(heap.begin(), heap.begin() + i + 1, later);
  return refused;
}

// The due VIP devices first, then the others while slots are left. Each heap's front is the
// earliest of its kind, so a VIP device that is not yet due holds up none of the others.
template <class start_fn>
void offer(due_list::heaps& heaps, std::map<std::string, device>& devices, steady_time soon,
           start_fn start) {
  if (!offer(heaps.vip, devices, soon, start)) offer(heaps.rest, devices, soon, start);
}

}  // namespace

void monitor::listed(const device& d) {
  if (!due_.valid) return;
  list(due_, d);
  if (d.busy) return;
  steady_time at = comes_due(d.next, d.VIP);
  if (!due_.wake || at < *due_.wake) due_.wake = at;
}

std::optional<steady_time> monitor::next_pass() const {
  if (demo || offline || !due_.valid) return std::nullopt;
  return due_.wake;
}

void monitor::place(steady_time now) {
  // Devices without `next` sort first, so they are the front of the heap.
  std::vector<due_list::entry>& heap = due_.probes.rest;
  std::vector<device*> unplaced;
  while (!heap.empty() && !heap.front().next) {
    std::pop_heap(heap.begin(), heap.end(), later);
    if (device* d = holding(Devices, heap.back())) unplaced.push_back(d);
    heap.pop_back();
  }
  if (unplaced.empty()) return;
  // A record listed twice has two entries; address order makes the places the same each run.
  std::sort(unplaced.begin(), unplaced.end(),
            [](const device* a, const device* b) { return a->IP < b->IP; });
  unplaced.erase(std::unique(unplaced.begin(), unplaced.end()), unplaced.end());
  const size_t n = unplaced.size();
  if (n <= pace_limit(Devices.size())) {
    for (const device* d : unplaced)
      push(due_.probes, *d);
    return;
  }
  // Each in its own slot of its interval, so that the rounds that follow stay as spread. A pass
  // starts what is due within the slack, so each is due that much after its slot (the first
  // slots would otherwise start together, and stay together in every round), and a round takes
  // the interval less the slack: the slots share that, or the last of one round would meet the
  // first of the next.
  for (size_t i = 0; i < n; ++i) {
    device& d = *unplaced[i];
    due_at(d, now + k_slack + (steady_time::duration(interval(d)) - k_slack) * i / n);
  }
}

bool monitor::pace_allows(steady_time now) {
  std::deque<steady_time>& paced = due_.paced;
  while (!paced.empty() && paced.front() <= now - k_pace_window)
    paced.pop_front();
  return paced.size() < pace_limit(Devices.size());
}

void monitor::due_at(device& d, std::optional<steady_time> next) {
  d.next = next;
  listed(d);
}

void monitor::set_vip(device& d, bool vip) {
  d.VIP = vip;
  due_at(d, std::nullopt);
}

void monitor::start_due(launcher& work, moment now) {
  due_.wake.reset();
  if (demo || offline) {
    // Results taken meanwhile free devices without listing them.
    due_.valid = false;
    return;
  }
  const steady_time soon = now.steady + k_slack;
  if (!due_.valid || soon > due_.until) relist(due_, Devices, soon + k_listed);
  place(now.steady);
  // Lookups and probes take slots of their own, so each kind goes to the due devices in due
  // order on its own; lookups first, while the devices this pass probes are still idle. Slots
  // come free only when the loop takes a result, so the first refusal ends each kind.
  offer(due_.lookups, Devices, soon, [&](device& d) {
    if (!d.Name.empty()) return attempt::dropped;
    if (d.lookup && now.steady <= *d.lookup) return attempt::later;
    if (!work.lookup(d)) return attempt::refused;
    d.lookup = now.steady + k_lookup_wait;
    return attempt::started;
  });
  auto probe = [&](device& d) {
    if (!work.probe(d)) return attempt::refused;
    d.busy = true;
    d.next = now.steady + interval(d);
    return attempt::started;
  };
  // A VIP device is promised a probe every second: it is started at its tick, or between ticks
  // once its time has come, never early, which would shorten its second.
  if (offer(due_.probes.vip, Devices, std::max(now.steady, due_.ticked), probe)) return;
  // Another device's probe may hold its slot for the whole echo limit, so a round of silent
  // hosts could take every slot just before a VIP device comes due: a slot is kept free for
  // each idle VIP device that comes due within that limit.
  const size_t keep = holding(Devices, due_.probes.vip, soon + k_echo_limit, k_kept_for_vip);
  bool paced = false;
  bool refused = offer(due_.probes.rest, Devices, soon, [&](device& d) {
    if (work.free_probes() <= keep) return attempt::refused;
    paced = !pace_allows(now.steady);
    if (paced) return attempt::refused;
    attempt a = probe(d);
    if (a == attempt::started) due_.paced.push_back(now.steady);
    return a;
  });
  wake_after(work, refused, paced);
}

void monitor::wake_after(const launcher& work, bool refused, bool paced) {
  // Until a result frees a slot no pass can start a probe: that result's pass runs then.
  if (work.free_probes() == 0) return;
  std::optional<steady_time> at;
  auto sooner = [&](steady_time t) {
    if (!at || t < *at) at = t;
  };
  const due_list::heaps& h = due_.probes;
  if (!h.vip.empty()) sooner(comes_due(h.vip.front().next, true));
  // Kept slots go to the VIP devices first, whose time the VIP heap tells.
  if (paced)
    sooner(due_.paced.front() + k_pace_window);
  else if (!refused && !h.rest.empty())
    sooner(comes_due(h.rest.front().next, false));
  due_.wake = at;
}

namespace {

// The record `r` was started for, unless it was replaced or removed since.
device* named(std::map<std::string, device>& devices, const result& r) {
  auto it = devices.find(r.IP);
  return it == devices.end() || it->second.serial != r.serial ? nullptr : &it->second;
}

}  // namespace

void monitor::accept(const result& r, moment now) {
  device* found = named(Devices, r);
  if (!found) return;
  device& d = *found;
  if (r.dns) {
    if (!r.name.empty()) {
      d.Name = r.name;
      dirty = true;
    }
    return;
  }
  d.busy = false;
  listed(d);
  if (!unavailable(r.ms)) {
    ++d.probes.sent;
    ++(r.ms >= 0 ? d.probes.answered : d.probes.missed);
  }
  std::string old(d.state());
  health was = d.status;
  bool answered = d.Answered;
  d.record(r.ms, now.steady);
  if (d.Answered != answered) dirty = true;
  std::string_view word = d.state();
  if (word == old) return;
  std::string text =
      (d.VIP ? "VIP " : "") + d.IP + " " + d.Name + "  " + old + " -> " + std::string(word);
  happening h{event_kind::health, d.IP, d.Name, d.MAC, old, std::string(word), d.VIP};
  h.before = was;
  h.after = d.status;
  log(text, now.wall, std::move(h));
  notice = text;
}

void monitor::idle(const result& r) {
  device* d = named(Devices, r);
  if (r.dns || !d) return;
  d->busy = false;
  listed(*d);
}

}  // namespace quorvel
