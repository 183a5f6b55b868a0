#include "core/monitor.hpp"

#include "core/clock.hpp"
#include "core/path.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"

namespace quorvel {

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

void monitor::load(inventory inv) {
  static_cast<inventory&>(*this) = std::move(inv);
  for (auto& [ip, d] : Devices)
    d.serial = ++serials;
}

std::vector<device*> monitor::rows() {
  return view_.rows(Devices, Order, Filter, stars, View);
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
