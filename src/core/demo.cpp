#include "core/demo.hpp"

#include <cstdio>

namespace quorvel {

namespace {

struct sample_host {
  const char* name;
  bool vip;
  bool star;
  const char* group;  ///< the show's department; the crew's label is the host's name
};

constexpr sample_host k_hosts[] = {
    {"Gateway", false, false, ""},         {"FOH-console", false, true, "Audio"},
    {"Camera-01", false, false, "Video"},  {"Encoder", true, false, "Video"},
    {"Studio-Mac", false, false, "Video"}, {"Stage-AP", false, false, ""},
    {"Audio-DSP", false, false, "Audio"},  {"Playback", false, false, "Audio"},
};

// The show expects a stagebox that was never patched: planned with its MAC from the patch list,
// it has missed every check of the demo's minute.
void add_missing(monitor& m, moment now) {
  m.add(k_demo_missing, "00:1b:63:00:01:08", now);
  device& d = m.Devices.at(k_demo_missing);
  d.Label = "Stagebox-L";
  d.Group = "Audio";
  d.Expected = true;
  for (int j = 0; j < 56; ++j)
    d.record(-1, now.steady - std::chrono::seconds(56 - j));
}

}  // namespace

void load_demo(monitor& m, moment now) {
  m.net = network{"192.168.1.10", "Stage", "Ethernet", "", prefix{}, 0};
  m.weather = "23°C Clear  Demo";
  for (int i = 0; i < 8; ++i) {
    char ip[32], mac[32];
    std::snprintf(ip, sizeof ip, "192.168.1.%d", 20 + i);
    std::snprintf(mac, sizeof mac, "00:1b:63:00:01:%02d", i);
    m.add(ip, mac, now);
    device& d = m.Devices.at(ip);
    d.Name = k_hosts[i].name;
    d.Link = name(i % 2 ? link_filter::wifi : link_filter::ethernet);
    m.set_vip(d, k_hosts[i].vip);
    d.Star = k_hosts[i].star;
    d.Label = k_hosts[i].name;
    d.Group = k_hosts[i].group;
    for (int j = 0; j < 56; ++j)
      d.record(std::int64_t(i * j % 31), now.steady - std::chrono::seconds(56 - j));
  }
  add_missing(m, now);
}

std::int64_t demo_outcome(const device& d, std::int64_t tick) {
  if (d.IP == k_demo_missing || (d.IP == "192.168.1.23" && tick % 16 < 4)) return -1;
  return tick % 6 + 1;
}

}  // namespace quorvel
