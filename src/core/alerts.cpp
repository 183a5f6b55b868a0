/*
 * Decides whether a health change or an unlisted device rings the bell, and renders logged events
 * for the hook. Both decisions take the state by value and return its successor, which the caller
 * must keep even without a ring, since a silent step can still extend a storm. They share the
 * storm times, so a ring from one can silence the other. The JSON is built from the environment
 * list, so the two forms agree.
 */
#include "core/alerts.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/monitor.hpp"
#include "core/text.hpp"

namespace quorvel {

std::optional<bell_scope> parse_bell(std::string_view text) {
  if (text == "off") return bell_scope::off;
  if (text == "vip") return bell_scope::vip;
  if (text == "all") return bell_scope::all;
  return std::nullopt;
}

bool is_muted(const alert_state& a, steady_time now) {
  return a.muted && now < *a.muted;
}

namespace {

bool answered_word(health h) {
  return h == health::ok || h == health::slow || h == health::loss;
}

// A word that only a probe that went out can give.
bool probed_word(health h) {
  return answered_word(h) || h == health::down || h == health::silent;
}

// The first limit slides with each change, the second is fixed to the ring. With a device going
// down every 1.5 seconds, those up to 9 seconds stay silent and the one at 10.5 rings.
bool in_storm(const alert_state& a, steady_time now) {
  return a.rung && a.stormed && now - *a.stormed < k_storm && now - *a.rung < k_storm_most;
}

}  // namespace

alert_step decide(alert_state a, health from, health to, bool vip, bell_scope scope,
                  steady_time now) {
  // Comes before the scope and mute checks, so an episode also ends while the bell is off or
  // muted.
  if (from == health::error && probed_word(to)) a.error_rung = false;
  // Returns before anything is recorded: an Error during the mute does not count as told, and
  // another device entering Error afterwards can still ring.
  if (scope == bell_scope::off || is_muted(a, now)) return {false, a};
  bool scoped = scope == bell_scope::all || vip;
  bool down = scoped && to == health::down && answered_word(from);
  // Probes that cannot be sent blind the whole watch, VIP devices with the rest: any device's
  // Error tells it.
  bool error = to == health::error && from != health::error && !a.error_rung;
  if (!down && !error) return {false, a};
  // An episode of unavailable probes counts as told once it fell into a storm's ring.
  if (error) a.error_rung = true;
  bool storm = in_storm(a, now);
  // Set for silent changes too, which is what keeps a storm going.
  a.stormed = now;
  if (storm) return {false, a};
  a.rung = now;
  return {true, a};
}

alert_step decide_unknown(alert_state a, bell_scope scope, steady_time now) {
  if (scope != bell_scope::all || is_muted(a, now)) return {false, a};
  bool storm = in_storm(a, now);
  a.stormed = now;
  if (storm) return {false, a};
  a.rung = now;
  return {true, a};
}

std::string mute_text(const alert_state& a, steady_time now) {
  if (!is_muted(a, now)) return {};
  // Rounding up means the countdown never shows 0:00 while muted: 59.2 seconds left gives 60,
  // shown as "1:00".
  long long left = std::chrono::ceil<std::chrono::seconds>(*a.muted - now).count();
  std::string seconds = std::to_string(left % 60);
  return "Bell muted " + std::to_string(left / 60) + (seconds.size() < 2 ? ":0" : ":") + seconds;
}

std::string_view name(event_kind k) {
  switch (k) {
    case event_kind::health: return "health";
    case event_kind::discovered: return "discovered";
    case event_kind::mac: return "mac";
    case event_kind::adapter: return "adapter";
    case event_kind::mute: return "mute";
    case event_kind::unmute: return "unmute";
    case event_kind::unknown: return "unknown";
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> hook_environment(const happening& h,
                                                                  std::string_view network) {
  return {
      {"QUORVEL_EVENT", std::string(name(h.kind))},
      {"QUORVEL_IP", clean(h.IP)},
      {"QUORVEL_NAME", clean(h.Name)},
      {"QUORVEL_MAC", clean(h.MAC)},
      {"QUORVEL_FROM", clean(h.from)},
      {"QUORVEL_TO", clean(h.to)},
      {"QUORVEL_VIP", h.VIP ? "1" : "0"},
      {"QUORVEL_TIME", rfc3339_seconds(h.at)},
      {"QUORVEL_NETWORK", clean(network)},
      {"QUORVEL_TEXT", clean(h.line)},
  };
}

std::string hook_json(const happening& h, std::string_view network) {
  nlohmann::ordered_json doc;
  for (const auto& [key, value] : hook_environment(h, network)) {
    // Drops the eight characters of "QUORVEL_", so each variable name must start with them:
    // "QUORVEL_VIP" becomes "vip".
    std::string member = lower(std::string_view(key).substr(8));
    if (member == "vip")
      doc[member] = h.VIP;
    else
      doc[member] = value;
  }
  // dump throws on invalid UTF-8, so it depends on the cleaning done in hook_environment.
  return doc.dump() + "\n";
}

}  // namespace quorvel
