#include "core/monitor.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "core/clock.hpp"
#include "core/path.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

using namespace std::chrono_literals;

// Health words, filters and orders.

std::string_view word(health h) {
  switch (h) {
    case health::none:
    case health::waiting: return "Waiting";
    case health::ok: return "OK";
    case health::slow: return "Slow";
    case health::loss: return "Loss";
    case health::down: return "Down";
    case health::silent: return "Silent";
    case health::error: return "Error";
    case health::missing: return "Missing";
  }
  return "Waiting";
}

std::string_view name(link_filter f) {
  return k_filters[size_t(f) % k_filters.size()];
}

std::string_view name(sort_order o) {
  return k_orders[size_t(o) % k_orders.size()];
}

link_filter next(link_filter f) {
  return link_filter((size_t(f) + 1) % k_filters.size());
}

sort_order next(sort_order o) {
  return sort_order((size_t(o) + 1) % k_orders.size());
}

std::string_view next_link(std::string_view link) {
  if (link == name(link_filter::ethernet)) return name(link_filter::wifi);
  if (link == name(link_filter::wifi)) return name(link_filter::unknown);
  return name(link_filter::ethernet);
}

// Device record and health.

void device::record(std::int64_t ms, steady_time at) {
  if (unavailable(ms)) {
    status = health::error;
    since.reset();
    return;
  }
  samples.push_back(ms);
  if (samples.size() > k_window) samples.pop_front();
  if (ms < 0) {
    since.reset();
    ++misses;
    status = !Answered    ? (Expected ? health::missing : health::silent)
             : misses < 3 ? health::loss
                          : health::down;
    return;
  }
  Answered = true;
  misses = 0;
  if (ms < 100) {
    if (!since) since = at;
    status = health::ok;
  } else {
    since.reset();
    status = health::slow;
  }
}

std::string loss_text(std::size_t missed, std::size_t window) {
  char loss[32];
  // Like printf's "%.0f": an exact half goes to the even neighbour, so 12.5 gives 12.
  char* end = std::to_chars(loss, loss + sizeof loss - 1,
                            100.0 * double(missed) / double(window), std::chars_format::fixed, 0)
                  .ptr;
  *end++ = '%';
  return std::string(loss, end);
}

std::string clean_time_text(std::optional<steady_time> since, steady_time now) {
  if (!since) return "-";
  auto total = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  if (total < 0) total = 0;
  char buf[64];
  char* at = buf;
  auto part = [&](std::int64_t value, char unit) {
    at = std::to_chars(at, buf + sizeof buf - 1, value).ptr;
    *at++ = unit;
  };
  if (total >= 3600) part(total / 3600, 'h');
  if (total >= 60) part(total / 60 % 60, 'm');
  part(total % 60, 's');
  return std::string(buf, at);
}

std::pair<std::string, std::string> device::metrics() const {
  if (samples.empty() || !Answered) return {"-", "-"};
  std::int64_t last = samples.back();
  std::string rtt = last < 0 ? "-" : std::to_string(last) + "ms";
  auto missed = std::count_if(samples.begin(), samples.end(), [](std::int64_t v) { return v < 0; });
  return {rtt, loss_text(size_t(missed), samples.size())};
}

std::string device::uptime(steady_time now) const {
  return clean_time_text(since, now);
}

std::string_view device::state() const {
  return word(status);
}

bool issue(health h) {
  return h == health::down || h == health::loss || h == health::slow || h == health::error ||
         h == health::missing;
}

void choose_alert(std::string& shown, std::string_view ip, bool vip, health h,
                  std::string_view label) {
  if (!shown.empty() && (!vip || shown.starts_with("VIP "))) return;
  shown = vip ? "VIP " : "";
  if (h == health::missing) {
    shown += "Missing ";
    shown += ip;
    if (!label.empty()) (shown += ' ') += label;
    return;
  }
  shown += ip;
  shown += ' ';
  shown += word(h);
}

bool device::issue() const {
  return quorvel::issue(status);
}

// The device table.

void monitor::add(std::string_view ip, std::string_view mac, moment now) {
  std::string key(ip);
  device d;
  if (auto it = Devices.find(key); it != Devices.end()) {
    device& old = it->second;
    if (mac.empty() || mac == old.MAC) return;
    if (old.MAC.empty()) {
      old.MAC = mac;
      dirty = true;
      return;
    }
    log(key + " MAC changed, starting new history", now.wall,
        {event_kind::mac, key, old.Name, std::string(mac), old.MAC, std::string(mac), old.VIP});
    // The show plans the address, not the hardware: a swapped device keeps the crew's plan.
    d.Label = std::move(old.Label);
    d.Group = std::move(old.Group);
    d.Expected = old.Expected;
  }
  d.IP = key;
  d.MAC = mac;
  d.First = now.wall;
  d.serial = ++serials;
  listed(Devices.insert_or_assign(key, std::move(d)).first->second);
  dirty = true;
  log(key + " discovered " + std::string(mac), now.wall,
      {event_kind::discovered, key, "", std::string(mac), "", "", false});
}

namespace {

// The first eight bytes of `text` as a big-endian number: numbers compare as the texts'
// beginnings do in byte order, a shorter text padded with zero bytes.
std::uint64_t head(std::string_view text) {
  std::uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i)
    h = h << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return h;
}

}  // namespace

const row_keys& device::keys(sort_order o) const {
  static std::atomic<std::uint64_t> generations{0};
  bool derived = false;
  if (!keys_.have_address || keys_.from_ip != IP) {
    keys_.address = parse_ipv4(IP).value_or(0);
    keys_.from_ip = IP;
    keys_.have_address = derived = true;
  }
  if (o == sort_order::name && (!keys_.have_name || keys_.from_name != Name)) {
    keys_.name = lower(Name);
    keys_.name_head = head(keys_.name);
    keys_.from_name = Name;
    keys_.have_name = derived = true;
  }
  if (o == sort_order::manufacturer && (!keys_.have_maker || keys_.from_mac != MAC)) {
    keys_.maker = vendor(MAC);
    keys_.maker_head = head(keys_.maker);
    keys_.from_mac = MAC;
    keys_.have_maker = derived = true;
  }
  if (derived) keys_.generation = ++generations;
  return keys_;
}

namespace {

// One visible row as the sort sees it: a number that decides most comparisons, the text it
// begins (for the name and manufacturer orders), then the address, which decides every tie.
struct sort_entry {
  std::uint64_t major;
  std::string_view text;
  std::uint32_t address;
  device* d;
  std::uint64_t generation;  // of the keys read
};

bool before(const sort_entry& a, const sort_entry& b) {
  if (a.major != b.major) return a.major < b.major;
  // Devices of one maker usually share a table entry, hence the very same view.
  if (a.text.data() != b.text.data()) {
    if (int c = a.text.compare(b.text); c != 0) return c < 0;
  }
  return a.address < b.address;
}

sort_entry entry(device& d, sort_order o) {
  const row_keys& k = d.keys(o);
  switch (o) {
    case sort_order::name: return {k.name_head, k.name, k.address, &d, k.generation};
    case sort_order::manufacturer: return {k.maker_head, k.maker, k.address, &d, k.generation};
    case sort_order::vip:
      // VIP decides first, then favourite: VIP+favourite, VIP, favourite, neither.
      return {std::uint64_t((d.VIP ? 0 : 2) + (d.Star ? 0 : 1)), {}, k.address, &d, k.generation};
    case sort_order::ip: break;
  }
  return {0, {}, k.address, &d, k.generation};
}

}  // namespace

std::vector<device*> monitor::rows() {
  std::vector<sort_entry> kept;
  kept.reserve(Devices.size());
  for (auto& [ip, d] : Devices) {
    if (Filter != link_filter::all && d.Link != name(Filter)) continue;
    if (stars && !d.Star && !d.VIP) continue;
    if (!in_view(d, View)) continue;
    kept.push_back(entry(d, Order));
  }
  // The devices come in the table's order, so the same devices with the same keys give the
  // same list, and the previous order still holds: most frames change no key.
  bool same = memo.order == Order && memo.from.size() == kept.size();
  for (size_t i = 0; same && i < kept.size(); ++i)
    same = memo.from[i] == row_memo::seen{kept[i].d, kept[i].generation, kept[i].major};
  if (same) return memo.sorted;
  memo.order = Order;
  memo.from.clear();
  for (const sort_entry& e : kept)
    memo.from.push_back({e.d, e.generation, e.major});
  std::sort(kept.begin(), kept.end(), before);
  memo.sorted.clear();
  for (const sort_entry& e : kept)
    memo.sorted.push_back(e.d);
  return memo.sorted;
}

size_t monitor::normalise(const std::vector<device*>& list) {
  if (list.empty()) {
    selected.clear();
    return 0;
  }
  size_t s = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->IP == selected) {
      s = i;
      break;
    }
  }
  selected = list[s]->IP;
  return s;
}

// Scheduling and intake.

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
auto due_key(const std::optional<steady_time>& next, bool vip) {
  return std::make_tuple(!vip, next.has_value(), next.value_or(steady_time{}));
}

auto due_key(const device* d) {
  return due_key(d->next, d->VIP);
}

// The heap's order: the entry due first comes to the front.
bool later(const due_list::entry& a, const due_list::entry& b) {
  return due_key(b.next, b.VIP) < due_key(a.next, a.VIP);
}

bool due_by(const std::optional<steady_time>& next, steady_time at) {
  return !next || *next < at;
}

std::chrono::seconds interval(const device& d) {
  if (d.VIP) return 1s;
  if (d.status == health::silent) return 15s;
  return 3s;
}

}  // namespace

void monitor::schedule(launcher& work, moment now) {
  if (demo) {
    std::vector<device*> all;
    for (auto& [ip, d] : Devices)
      all.push_back(&d);
    std::stable_sort(all.begin(), all.end(),
                     [](const device* a, const device* b) { return due_key(a) < due_key(b); });
    for (device* d : all) {
      std::int64_t ms = tick % 6 + 1;
      if (d->IP == "192.168.1.23" && tick % 16 < 4) ms = -1;
      accept({d->IP, d->serial, ms, {}, false}, now);
    }
  } else {
    // Each tick walks every device once, which also drops what went stale in the list.
    due.valid = false;
    due.ticked = now.steady + k_slack;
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
  if (due.valid) list(due, d);
}

void monitor::start_due(launcher& work, moment now) {
  if (demo || offline) {
    // Results taken meanwhile free devices without listing them.
    due.valid = false;
    return;
  }
  const steady_time soon = now.steady + k_slack;
  if (!due.valid || soon > due.until) relist(due, Devices, soon + k_listed);
  // Lookups and probes take slots of their own, so each kind goes to the due devices in due
  // order on its own; lookups first, while the devices this pass probes are still idle. Slots
  // come free only when the loop takes a result, so the first refusal ends each kind.
  offer(due.lookups, Devices, soon, [&](device& d) {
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
  if (offer(due.probes.vip, Devices, std::max(now.steady, due.ticked), probe)) return;
  // Another device's probe may hold its slot for the whole echo limit, so a round of silent
  // hosts could take every slot just before a VIP device comes due: a slot is kept free for
  // each idle VIP device that comes due within that limit.
  const size_t keep = holding(Devices, due.probes.vip, soon + k_echo_limit, k_kept_for_vip);
  offer(due.probes.rest, Devices, soon,
        [&](device& d) { return work.free_probes() > keep ? probe(d) : attempt::refused; });
}

void monitor::accept(const result& r, moment now) {
  auto it = Devices.find(r.IP);
  if (it == Devices.end() || it->second.serial != r.serial) return;
  device& d = it->second;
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

// Events and the data folder.

std::string event_line(std::string_view message, wall_time now) {
  return clean(rfc3339_seconds(now) + "  " + std::string(message));
}

void monitor::log(std::string_view message, wall_time now) {
  events.push_back(event_line(message, now));
  while (events.size() > k_events)
    events.pop_front();
  if (!demo) unwritten.push_back(events.back());
}

void monitor::log(std::string_view message, wall_time now, happening h) {
  log(message, now);
  h.at = now;
  h.line = events.back();
  happened.push_back(std::move(h));
}

std::string monitor::path(std::string_view name) const {
  return join_path(dir, name);
}

}  // namespace quorvel
