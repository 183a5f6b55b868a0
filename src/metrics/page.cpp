/*
 * Copies the monitor's state into snapshots and renders a snapshot as Prometheus text. Taking a
 * snapshot walks the device records beside the previous snapshot and shares each earlier sample
 * that still matches, so only changed devices are copied. Rendering takes its device data from the
 * snapshot alone: program-wide families come first, then identity and health, then one family per
 * measurement. Names and addresses pass through the label escaping on their way out, while health
 * words, family names and help texts are written as they are.
 */
#include "metrics/page.hpp"

#include <algorithm>
#include <charconv>

#include "core/config.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

namespace {

// Position of a device's word in k_health_words.
size_t page_index(health h) {
  std::string_view w = word(h);
  for (size_t i = 0; i < k_health_words.size(); ++i)
    if (k_health_words[i] == w) return i;
  // A word missing from the list counts as the last one, so callers can use the result as an index
  // without a check.
  return k_health_words.size() - 1;
}

device_sample sample_of(const device& d) {
  device_sample s;
  s.ip = d.IP;
  s.name = d.Name;
  s.mac = d.MAC;
  s.link = d.Link;
  s.label = d.Label;
  s.group = d.Group;
  s.expected = d.Expected;
  s.serial = d.serial;
  s.status = d.status;
  // A negative sample is a missed probe: a window of 12, -1, 15, -1 gives 2 missed and, for a
  // device that has answered, a loss of 0.5.
  s.missed = size_t(
      std::count_if(d.samples.begin(), d.samples.end(), [](std::int64_t v) { return v < 0; }));
  // Round trip and loss exist exactly where the screen shows numbers for them.
  if (!d.samples.empty() && d.Answered) {
    // Only the newest sample counts here. After 12, -1 the round trip stays empty although an
    // older reply is still in the window, and its series is left out of the page.
    if (d.samples.back() >= 0) s.rtt_ms = d.samples.back();
    s.loss = double(s.missed) / double(d.samples.size());
  }
  s.first = d.First;
  s.samples.assign(d.samples.begin(), d.samples.end());
  s.since = d.since;
  s.vip = d.VIP;
  s.star = d.Star;
  s.probes = d.probes;
  s.window = d.samples.size();
  return s;
}

// Whether an event line tells of a device of `m`: after the time and two spaces, its address
// and a space, or "VIP " and those.
bool device_event(const monitor& m, std::string_view line) {
  size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return false;
  std::string_view message = line.substr(gap + 2);
  if (message.starts_with("VIP ")) message.remove_prefix(4);
  size_t space = message.find(' ');
  if (space == std::string_view::npos) return false;
  return m.Devices.contains(std::string(message.substr(0, space)));
}

// Whether a copy still shows the record. A new outcome is counted in `probes.sent` when the
// intake folds it in (an unavailable probe changes the word only), so the window, and with it
// round trip and loss, need not be compared.
bool same(const device_sample& s, const device& d) {
  // The address is not compared because the caller has already paired by it. A new sample field
  // that can change without a new probe being sent has to be added here, or snapshots go on
  // sharing the copy with the old value.
  return s.serial == d.serial && s.probes.sent == d.probes.sent && s.status == d.status &&
         s.window == d.samples.size() && s.since == d.since && s.vip == d.VIP && s.star == d.Star &&
         s.name == d.Name && s.mac == d.MAC && s.link == d.Link && s.label == d.Label &&
         s.group == d.Group && s.expected == d.Expected;
}

void append_number(std::string& out, double v) {
  // to_chars writes the shortest text that reads back as the same double, with a dot whatever the
  // locale. That never needs 32 characters, so the error code is not looked at.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void append_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the buffer cannot run out.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The help text is not escaped, so it must hold no backslash or line break. Call this once per
// family, before its series.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The start of one series of a device: its name and the ip label, the brace left open.
void series(std::string& out, std::string_view name, const device_sample& d) {
  out += name;
  out += "{ip=\"";
  append_label_value(out, d.ip);
  out += '"';
}

// Starts with a comma, so it may only follow `series`, which has already written the ip label.
void label(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  out += name;
  out += "=\"";
  append_label_value(out, value);
  out += '"';
}

// `value` returns an optional double or an optional std::uint64_t, and that type picks the
// append_number overload. An optional int would not compile, as both overloads would fit equally
// well.
template <class Value>
void device_family(std::string& out, const snapshot& s, std::string_view name,
                   std::string_view type, std::string_view help, Value value) {
  family(out, name, type, help);
  for (const auto& d : s.devices) {
    auto v = value(*d);
    // This tests whether there is a value, not whether it is zero: a flag of 0 is still written,
    // and only an empty optional leaves the device out.
    if (!v) continue;
    series(out, name, *d);
    out += "} ";
    append_number(out, *v);
    out += '\n';
  }
}

void program_part(std::string& out, const snapshot& s) {
  family(out, "quorvel_build_info", "gauge", "Version and source revision of the program.");
  out += "quorvel_build_info{version=\"";
  append_label_value(out, config::version);
  out += "\",revision=\"";
  append_label_value(out, config::revision);
  out += "\"} 1\n";
  family(out, "quorvel_adapter_info", "gauge", "The monitored adapter: name, address and range.");
  out += "quorvel_adapter_info{name=\"";
  append_label_value(out, s.adapter_name);
  out += "\",address=\"";
  append_label_value(out, s.adapter_ip);
  out += "\",range=\"";
  append_label_value(out, s.adapter_range);
  out += "\"} 1\n";
  family(out, "quorvel_checks_paused", "gauge",
         "1 while checks are paused because the adapter changed or went away.");
  out += s.paused ? "quorvel_checks_paused 1\n" : "quorvel_checks_paused 0\n";
  // Counts start at zero and each word gets a line below, so a health word that no device has
  // reads 0 instead of disappearing.
  std::array<std::uint64_t, k_health_words.size()> counts{};
  for (const auto& d : s.devices)
    ++counts[page_index(d->status)];
  family(out, "quorvel_devices", "gauge", "Devices by health word.");
  for (size_t i = 0; i < k_health_words.size(); ++i) {
    out += "quorvel_devices{health=\"";
    out += k_health_words[i];
    out += "\"} ";
    append_number(out, counts[i]);
    out += '\n';
  }
  family(out, "quorvel_devices_unknown", "gauge",
         "Devices the network's show does not list; 0 while no device is expected.");
  out += "quorvel_devices_unknown ";
  append_number(out, std::uint64_t(s.unknown));
  out += '\n';
}

void identity_part(std::string& out, const snapshot& s) {
  family(out, "quorvel_device_info", "gauge",
         "A device's name, hardware address, manufacturer, link type, label and group.");
  for (const auto& d : s.devices) {
    series(out, "quorvel_device_info", *d);
    label(out, "name", d->name);
    label(out, "mac", d->mac);
    label(out, "manufacturer", d->mac.empty() ? std::string_view() : vendor(d->mac));
    label(out, "link", d->link);
    label(out, "label", d->label);
    label(out, "group", d->group);
    out += "} 1\n";
  }
  family(out, "quorvel_device_health", "gauge",
         "A device's health word: 1 for the current one, 0 for the others.");
  for (const auto& d : s.devices) {
    size_t current = page_index(d->status);
    // One line per word, with exactly one at 1. When the health changes, the old word's series
    // drops to 0 rather than ending.
    for (size_t i = 0; i < k_health_words.size(); ++i) {
      series(out, "quorvel_device_health", *d);
      out += ",health=\"";
      out += k_health_words[i];
      out += i == current ? "\"} 1\n" : "\"} 0\n";
    }
  }
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  // Bytes of 0x80 and up fail this test whether char is signed (they are negative) or unsigned
  // (they are above 0x7F), so non-ASCII text always goes through `decode`.
  bool plain = std::all_of(value.begin(), value.end(),
                           [](char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != '"'; });
  if (plain) {
    out += value;
    return;
  }
  // Within the format's own escapes, a name is shown as on screen: a control character (ESC,
  // BEL, CR, C1, a bidi control) raw in the page could steer the terminal of whoever reads it.
  for (char32_t c : decode(value)) {
    // A quote becomes a backslash and a quote, a line feed becomes a backslash and an n, and ESC
    // becomes a space. The line feed needs its own case, or it would reach the printable test with
    // the other control characters.
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      default: append_utf8(out, printable(c) ? c : U' '); break;
    }
  }
}

snapshot take_snapshot(const monitor& m, const snapshot* previous) {
  snapshot s;
  s.adapter_name = m.net.Name;
  s.adapter_ip = m.net.IP;
  s.adapter_range = m.net.Range.text();
  s.adapter_link = m.net.Link;
  s.warning = m.warning;
  s.demo = m.demo;
  s.paused = m.offline;
  s.unknown = unknown_count(m);
  // Walks the events from the back, so the copy is in reverse order. The limit counts lines kept,
  // not lines read: skipped lines use up no room.
  for (auto line = m.events.rbegin();
       line != m.events.rend() && s.events.size() < k_snapshot_events; ++line)
    if (device_event(m, *line)) s.events.push_back(*line);
  s.devices.reserve(m.Devices.size());
  // Both lists are in address-text order: one pass pairs each record with its earlier copy.
  size_t j = 0;
  // Without a previous snapshot this is 0, so no pairing is tried and every device gets a new
  // sample.
  size_t before = previous ? previous->devices.size() : 0;
  for (const auto& [ip, d] : m.Devices) {
    while (j < before && previous->devices[j]->ip < ip)
      ++j;
    // The earlier sample's address came from the record's IP field, while `ip` is the map key, so
    // pairing relies on the two being equal.
    if (j < before && previous->devices[j]->ip == ip && same(*previous->devices[j], d))
      s.devices.push_back(previous->devices[j]);
    else
      s.devices.push_back(std::make_shared<const device_sample>(sample_of(d)));
  }
  return s;
}

std::string render(const snapshot& s, steady_time now) {
  std::string out;
  // Only an estimate to avoid regrowing: 3 devices reserve 5648 bytes, and a longer page still
  // fits because the string grows.
  out.reserve(2048 + s.devices.size() * 1200);
  program_part(out, s);
  identity_part(out, s);
  using opt = std::optional<double>;
  device_family(
      out, s, "quorvel_device_round_trip_seconds", "gauge",
      "Round-trip time of a device's newest reply; absent when the newest probe missed.",
      [](const device_sample& d) { return d.rtt_ms ? opt(double(*d.rtt_ms) / 1000.0) : opt(); });
  device_family(out, s, "quorvel_device_loss_ratio", "gauge",
                "Share of missed probes in a device's window of recent checks.",
                [](const device_sample& d) { return d.loss; });
  device_family(out, s, "quorvel_device_clean_seconds", "gauge",
                "Time since a device's run of fast replies began; absent when it has none.",
                [now](const device_sample& d) {
                  // Measured against `now`, not the time of the snapshot, so the value keeps
                  // rising while the same snapshot is rendered again. A start later than `now`
                  // gives 0 instead of a negative age.
                  if (!d.since) return opt();
                  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *d.since);
                  return opt(double(std::max<std::int64_t>(ms.count(), 0)) / 1000.0);
                });
  using flag = std::optional<std::uint64_t>;
  device_family(out, s, "quorvel_device_vip", "gauge", "1 when a device is marked VIP.",
                [](const device_sample& d) { return flag(d.vip); });
  device_family(out, s, "quorvel_device_expected", "gauge",
                "1 when the show expects a device to be there.",
                [](const device_sample& d) { return flag(d.expected); });
  device_family(out, s, "quorvel_device_favourite", "gauge", "1 when a device is marked favourite.",
                [](const device_sample& d) { return flag(d.star); });
  // The three totals come from the record's running counts, not from the sample window, so they do
  // not fall when old samples leave it as the loss ratio can.
  device_family(out, s, "quorvel_device_probes_sent_total", "counter",
                "Probes sent to a device since it was first seen in this run.",
                [](const device_sample& d) { return flag(d.probes.sent); });
  device_family(out, s, "quorvel_device_probes_answered_total", "counter",
                "Probes a device answered since it was first seen in this run.",
                [](const device_sample& d) { return flag(d.probes.answered); });
  device_family(out, s, "quorvel_device_probes_missed_total", "counter",
                "Probes a device left unanswered since it was first seen in this run.",
                [](const device_sample& d) { return flag(d.probes.missed); });
  return out;
}

}  // namespace quorvel
