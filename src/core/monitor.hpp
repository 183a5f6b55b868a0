#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/alerts.hpp"
#include "core/base.hpp"
#include "core/device.hpp"
#include "core/network.hpp"
#include "core/rows.hpp"
#include "core/schedule.hpp"

namespace quorvel {

/// In-memory event lines kept.
inline constexpr size_t k_events = 200;

/// The persisted part of the state.
struct inventory {
  std::map<std::string, device> Devices;
  sort_order Order = sort_order::ip;
  link_filter Filter = link_filter::all;
  /// The group view: empty for all devices, else a group's name or `k_no_group`.
  std::string View;
};

/// The whole application state. Owned by the session loop; nothing else touches it.
struct monitor : inventory {
  network net;
  std::string dir;
  std::string selected;
  std::string weather;
  std::string notice;
  std::string warning;
  std::string update;
  std::string storage;
  std::string refused;  ///< why no probe may be sent, shown while that lasts
  /// The file whose failed write `storage` tells of: its next successful write clears it.
  enum class store_file { none, inventory, events };
  store_file storage_of = store_file::none;
  bool demo = false;
  bool help = false;
  bool logs = false;
  bool stars = false;
  bool dirty = false;
  bool updating = false;
  bool offline = false;
  std::deque<std::string> events;
  /// The bell's storm window and episode, and the mute of the `m` key.
  alert_state alerts;
  /// Logged events the alert layer and the event hook have not yet taken, oldest first.
  std::vector<happening> happened;
  /// Event lines not yet appended to events.log, oldest first; the shell writes them out.
  /// Always empty in demo.
  std::vector<std::string> unwritten;
  std::int64_t tick = 0;
  std::uint64_t serials = 0;

  /// Registers a host seen at `ip` with hardware address `mac` (may be empty).
  void add(std::string_view ip, std::string_view mac, moment now);
  /// Takes `inv` as the persisted state; its records are numbered as new ones.
  void load(inventory inv);
  /// The visible rows: filtered by link and saved-only view, sorted by `Order`.
  std::vector<device*> rows();
  /// Position of `selected` in `list` (0 when absent), clamped; rewrites `selected`.
  size_t normalise(const std::vector<device*>& list);
  /// Starts due work (or makes up demo outcomes) and raises `tick`.
  void schedule(launcher& work, moment now);
  /// The scheduling pass without the tick: starts work for due devices, VIP ones first, then
  /// earliest first, while slots are free. Run on every tick and whenever a result frees a
  /// slot; between ticks a VIP device is due only once its `next` has passed. Nothing in demo.
  /// Takes the devices from the due list, and walks every device only when the list does not
  /// reach now.
  void start_due(launcher& work, moment now);
  /// Sets when `d` comes due next (unset: at once); the pass after the next result sees it.
  void due_at(device& d, std::optional<steady_time> next);
  /// Marks `d` VIP or not. Its `next` is cleared, so its new interval starts at the next pass.
  void set_vip(device& d, bool vip);
  /// Folds one worker's answer into its record; logs and shows changes of the health word.
  void accept(const result& r, moment now);
  /// Takes a probe result without its outcome (while offline): the record it names, if it
  /// still does, is idle again. A name result changes nothing.
  void idle(const result& r);
  /// Keeps one event line in `events` and, outside demo, in `unwritten` for events.log.
  void log(std::string_view message, wall_time now);
  /// Logs `message` as the event `h` (its `line` and `at` filled in) and keeps `h` in `happened`.
  void log(std::string_view message, wall_time now, happening h);
  /// A file inside the data folder.
  std::string path(std::string_view name) const;

 private:
  /// Keeps `due_` whole after something other than the scheduler made `d` idle, created it, or
  /// changed its `next` or `VIP`: the pass after the next result then sees it as a full walk
  /// would.
  void listed(const device& d);

  /// The order of the visible rows, with the keys and the memo it keeps.
  row_order view_;
  /// The due devices of the last full scheduling pass, kept up to date between passes.
  due_list due_;
};

/// The event line for a message at `now`: local RFC 3339 time, two spaces, the message, cleaned.
std::string event_line(std::string_view message, wall_time now);

/// The inventory document as written to devices.json.
std::string encode_inventory(const inventory& inv);

/// Reads devices.json text with the strict rules. Entries whose value is null are dropped and
/// counted in `dropped`. Fails on any decode or range error (the caller words the error).
expected<inventory> decode_inventory(std::string_view text, int* dropped = nullptr);

}  // namespace quorvel
