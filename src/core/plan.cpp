#include "core/plan.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace quorvel {

namespace {

// Group names in the cycle's order: by their lower-cased text, then by their bytes.
bool before(const std::string& a, const std::string& b) {
  std::string la = lower(a), lb = lower(b);
  return la != lb ? la < lb : a < b;
}

// The show's part of a device: what a show file row sets.
bool planned(const device& d) {
  return d.Expected || !d.Label.empty() || !d.Group.empty();
}

}  // namespace

const std::string& host_name(const device& d) {
  return d.Label.empty() ? d.Name : d.Label;
}

bool in_view(const device& d, std::string_view view) {
  if (view.empty()) return true;
  if (view == k_no_group) return d.Group.empty();
  return d.Group == view;
}

std::string next_view(const std::map<std::string, device>& devices, std::string_view view) {
  if (view == k_no_group) return {};
  std::vector<std::string> groups;
  for (const auto& [ip, d] : devices)
    if (!d.Group.empty()) groups.push_back(d.Group);
  std::sort(groups.begin(), groups.end(), before);
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  auto after = view.empty()
                   ? groups.begin()
                   : std::upper_bound(groups.begin(), groups.end(), std::string(view), before);
  return after == groups.end() ? std::string(k_no_group) : *after;
}

std::string_view view_name(std::string_view view) {
  return view.empty() ? std::string_view("All") : view;
}

merged merge_show(monitor& m, const std::vector<show_row>& rows, const std::set<std::string>* list,
                  moment now) {
  merged out;
  for (const show_row& r : rows) {
    if (!m.net.allowed(r.ip) || (list && !list->contains(r.ip))) {
      ++out.skipped;
      continue;
    }
    auto known = m.Devices.find(r.ip);
    if (known == m.Devices.end()) {
      m.add(r.ip, r.mac, now);
      known = m.Devices.find(r.ip);
      ++out.added;
    } else {
      if (known->second.MAC.empty()) known->second.MAC = r.mac;
      ++out.updated;
    }
    device& d = known->second;
    d.Label = r.label;
    d.Group = r.group;
    d.Expected = r.expected;
    if (d.VIP != r.vip) m.set_vip(d, r.vip);
    m.dirty = true;
  }
  return out;
}

std::size_t unknown_count(const monitor& m) {
  if (!has_show(m)) return 0;
  std::set<std::string_view> macs;
  for (const auto& [ip, d] : m.Devices)
    if (planned(d) && !d.MAC.empty()) macs.insert(d.MAC);
  return std::size_t(std::count_if(m.Devices.begin(), m.Devices.end(), [&](const auto& entry) {
    const device& d = entry.second;
    return !planned(d) && !macs.contains(d.MAC);
  }));
}

void toggle_expected(device& d) {
  d.Expected = !d.Expected;
  if (d.status == health::silent || d.status == health::missing)
    d.status = d.Expected ? health::missing : health::silent;
}

std::vector<show_row> show_rows(const monitor& m) {
  std::vector<show_row> out;
  for (const auto& [ip, d] : m.Devices)
    out.push_back({d.IP, d.MAC, d.Label, d.Group, d.VIP, d.Expected, 0});
  return out;
}

bool has_show(const monitor& m) {
  return std::any_of(m.Devices.begin(), m.Devices.end(),
                     [](const auto& entry) { return entry.second.Expected; });
}

bool in_show(const monitor& m, std::string_view mac) {
  return std::any_of(m.Devices.begin(), m.Devices.end(), [&](const auto& entry) {
    const device& d = entry.second;
    return planned(d) && !d.MAC.empty() && d.MAC == mac;
  });
}

}  // namespace quorvel
