#include "monitor.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "text.hpp"
#include "vendor.hpp"

namespace quorvel {

using namespace std::chrono_literals;

// Device record and health.

void device::record(std::int64_t ms, steady_time at) {
  if (ms == k_unavailable) {
    status = "Error";
    since.reset();
    return;
  }
  samples.push_back(ms);
  if (samples.size() > k_window) samples.pop_front();
  if (ms < 0) {
    since.reset();
    ++misses;
    status = !Answered ? "Silent" : misses < 3 ? "Loss" : "Down";
    return;
  }
  Answered = true;
  misses = 0;
  if (ms < 100) {
    if (!since) since = at;
    status = "OK";
  } else {
    since.reset();
    status = "Slow";
  }
}

std::pair<std::string, std::string> device::metrics() const {
  if (samples.empty() || !Answered) return {"-", "-"};
  std::int64_t last = samples.back();
  std::string rtt = last < 0 ? "-" : std::to_string(last) + "ms";
  auto missed = std::count_if(samples.begin(), samples.end(), [](std::int64_t v) { return v < 0; });
  char loss[16];
  // printf rounds an exact half to the even neighbour: 12.5 gives 12.
  std::snprintf(loss, sizeof loss, "%.0f%%", 100.0 * double(missed) / double(samples.size()));
  return {rtt, loss};
}

std::string device::uptime(steady_time now) const {
  if (!since) return "-";
  auto total = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  if (total < 0) total = 0;
  char buf[48];
  if (total < 60)
    std::snprintf(buf, sizeof buf, "%llds", (long long)total);
  else if (total < 3600)
    std::snprintf(buf, sizeof buf, "%lldm%llds", (long long)total / 60, (long long)total % 60);
  else
    std::snprintf(buf, sizeof buf, "%lldh%lldm%llds", (long long)total / 3600,
                  (long long)total / 60 % 60, (long long)total % 60);
  return buf;
}

std::string_view device::state() const {
  return status.empty() ? std::string_view("Waiting") : std::string_view(status);
}

bool device::issue() const {
  return status == "Down" || status == "Loss" || status == "Slow" || status == "Error";
}

// The device table.

void monitor::add(std::string_view ip, std::string_view mac, moment now) {
  std::string key(ip);
  if (auto it = Devices.find(key); it != Devices.end()) {
    device& d = it->second;
    if (mac.empty() || mac == d.MAC) return;
    if (d.MAC.empty()) {
      d.MAC = mac;
      dirty = true;
      return;
    }
    log(key + " MAC changed, starting new history", now.wall);
  }
  device d;
  d.IP = key;
  d.MAC = mac;
  d.First = now.wall;
  d.serial = ++serials;
  Devices.insert_or_assign(key, std::move(d));
  dirty = true;
  log(key + " discovered " + std::string(mac), now.wall);
}

namespace {

// A visible row with its sort keys, computed once per call of rows().
struct row_key {
  device* d;
  std::uint32_t address;
  std::string name;
  std::string_view maker;
  int rank;
};

bool by_address(const row_key& a, const row_key& b) {
  return a.address < b.address;
}

}  // namespace

std::vector<device*> monitor::rows() {
  std::vector<row_key> kept;
  kept.reserve(Devices.size());
  for (auto& [ip, d] : Devices) {
    if (Filter != 0 && (Filter < 0 || Filter >= 4 || d.Link != k_filters[size_t(Filter)])) continue;
    if (stars && !d.Star && !d.VIP) continue;
    row_key k{&d, parse_ipv4(d.IP).value_or(0), {}, {}, 0};
    if (Order == 1) k.name = lower(d.Name);
    if (Order == 2) k.maker = vendor(d.MAC);
    if (Order == 3) k.rank = (d.VIP ? 0 : 2) + (d.Star ? 0 : 1);
    kept.push_back(std::move(k));
  }
  auto before = [this](const row_key& a, const row_key& b) {
    switch (Order) {
      case 1:
        if (a.name != b.name) return a.name < b.name;
        break;
      case 2:
        if (a.maker != b.maker) return a.maker < b.maker;
        break;
      case 3:
        // VIP decides first, then favourite: VIP+favourite, VIP, favourite, neither.
        if (a.rank != b.rank) return a.rank < b.rank;
        break;
    }
    return by_address(a, b);
  };
  std::sort(kept.begin(), kept.end(), before);
  std::vector<device*> out;
  out.reserve(kept.size());
  for (auto& k : kept)
    out.push_back(k.d);
  return out;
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

std::chrono::seconds interval(const device& d) {
  if (d.VIP) return 1s;
  if (d.status == "Silent") return 15s;
  return 3s;
}

}  // namespace

void monitor::schedule(launcher& work, moment now) {
  std::vector<device*> due;
  for (auto& [ip, d] : Devices) {
    if (demo || (!offline && !d.busy && (!d.next || *d.next < now.steady + k_slack)))
      due.push_back(&d);
  }
  // Unset `next` sorts first; VIP devices lead among equals.
  std::sort(due.begin(), due.end(), [](const device* a, const device* b) {
    auto ka = std::make_tuple(a->next.has_value(), a->next.value_or(steady_time{}), !a->VIP);
    auto kb = std::make_tuple(b->next.has_value(), b->next.value_or(steady_time{}), !b->VIP);
    return ka < kb;
  });
  for (device* d : due) {
    if (demo) {
      std::int64_t ms = tick % 6 + 1;
      if (d->IP == "192.168.1.23" && tick % 16 < 4) ms = -1;
      accept({d->IP, d->serial, ms, {}, false}, now);
      continue;
    }
    if (d->Name.empty() && (!d->lookup || now.steady > *d->lookup) && work.lookup(*d))
      d->lookup = now.steady + k_lookup_wait;
    if (work.probe(*d)) {
      d->busy = true;
      d->next = now.steady + interval(*d);
    }
  }
  ++tick;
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
  std::string old(d.state());
  bool answered = d.Answered;
  d.record(r.ms, now.steady);
  if (d.Answered != answered) dirty = true;
  std::string_view word = d.state();
  if (word == old) return;
  std::string text =
      (d.VIP ? "VIP " : "") + d.IP + " " + d.Name + "  " + old + " -> " + std::string(word);
  log(text, now.wall);
  notice = text;
}

}  // namespace quorvel
