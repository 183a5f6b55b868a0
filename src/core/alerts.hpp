#pragma once

// The alert layer: when a health change draws the operator's attention (the terminal bell), the
// mute for changeovers, and the records of logged events that the event hook is told of. The
// health words and their rules are the monitor's; this only decides about them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.hpp"

namespace quorvel {

enum class health : std::uint8_t;

/// Whose entry into "Down" rings the bell: nobody's, VIP devices', every device's.
enum class bell_scope { off, vip, all };
/// "off", "vip" or "all"; nothing for any other text.
std::optional<bell_scope> parse_bell(std::string_view text);

/// How long the `m` key mutes the bell and the hook's health events.
inline constexpr std::chrono::minutes k_mute_time{15};
/// A storm: devices entering "Down" within this time of the ring, or of the last device that
/// entered it since, add no ring, so that one outage rings once though its devices' misses
/// spread over their probe intervals.
inline constexpr std::chrono::seconds k_storm{2};
/// A storm that keeps going rings again after this long, so that a new outage within a long
/// one is still heard.
inline constexpr std::chrono::seconds k_storm_most{10};

/// What the alert layer remembers between health changes.
struct alert_state {
  std::optional<steady_time> rung;     ///< the ring that opened the current storm
  std::optional<steady_time> stormed;  ///< the last change that would have rung in it
  bool error_rung = false;             ///< this episode of unavailable probes has rung
  std::optional<steady_time> muted;    ///< muted until then
  bool operator==(const alert_state&) const = default;
};

/// True while the mute lasts.
bool is_muted(const alert_state& a, steady_time now);

/// One health change decided: whether it rings, and the state after it.
struct alert_step {
  bool ring = false;
  alert_state next;
};

/// Decides one device's change of health word from `from` to `to` at `now`. A device in scope
/// (`vip` with `bell_scope::vip`, any with `all`) rings when it enters "Down" from a word that
/// was answered ("OK", "Slow", "Loss"); the first device of any to enter "Error" rings once per
/// episode of unavailable probes, which ends when a probe goes out again (a device leaves
/// "Error" for a word a probe gives). No ring with `bell_scope::off`, while muted, or within a
/// storm: within `k_storm` of the last change that rang or would have, and `k_storm_most` of
/// the ring. Nothing else rings.
alert_step decide(alert_state a, health from, health to, bool vip, bell_scope scope,
                  steady_time now);

/// Decides the news of a device the show does not list, at `now`: rings with `bell_scope::all`,
/// unless muted or within `k_storm` of the last ring.
alert_step decide_unknown(alert_state a, bell_scope scope, steady_time now);

/// The status line's mute countdown, "Bell muted 14:59" (minutes and seconds left, rounded up);
/// empty when not muted.
std::string mute_text(const alert_state& a, steady_time now);

/// What a logged event was about, as the hook's QUORVEL_EVENT names it.
enum class event_kind { health, discovered, mac, adapter, mute, unmute, unknown };
std::string_view name(event_kind k);

/// One logged event as the hook is told of it. Texts are as they were given (not cleaned);
/// `line` is the event line as logged.
struct happening {
  event_kind kind = event_kind::health;
  std::string IP{};
  std::string Name{};
  std::string MAC{};
  std::string from{};  ///< the old health word, MAC or adapter status
  std::string to{};    ///< the new one
  bool VIP = false;
  wall_time at{};
  std::string line{};
  health before{};  ///< for health events: the old word and the new one, as values
  health after{};
};

/// The hook's environment variables for one event on `network` (the prefix text), in a fixed
/// order: QUORVEL_EVENT, QUORVEL_IP, QUORVEL_NAME, QUORVEL_MAC, QUORVEL_FROM, QUORVEL_TO,
/// QUORVEL_VIP ("0" or "1"), QUORVEL_TIME (RFC 3339), QUORVEL_NETWORK, QUORVEL_TEXT. Every text
/// passes through `clean`, as in the event log: no control character, no invalid UTF-8.
std::vector<std::pair<std::string, std::string>> hook_environment(const happening& h,
                                                                  std::string_view network);

/// The same fields as one JSON object on one line (member names in lower case, without the
/// prefix; "vip" a boolean), followed by a line feed.
std::string hook_json(const happening& h, std::string_view network);

}  // namespace quorvel
