#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/alerts.hpp"
#include "core/base.hpp"
#include "core/network.hpp"

namespace quorvel {

/// A device's health. `none` (no outcome yet) and `waiting` (checks paused) both show "Waiting";
/// `missing` is the silence of a device the show expects.
enum class health : std::uint8_t { none, waiting, ok, slow, loss, down, silent, error, missing };
/// The health word shown for `h`.
std::string_view word(health h);
/// True for the alert words: "Down", "Loss", "Slow", "Error" and "Missing".
bool issue(health h);
/// The summary's alert after meeting an alert of the device at `ip`: `shown` when it already
/// holds one and this device is no VIP or a VIP's alert is held, else this device's text
/// ("VIP 192.168.1.23 Down"; a missing device's text names it: "Missing 192.168.1.40 Stagebox-L"
/// with `label`). So the first alert met is shown, unless a VIP is in alert.
void choose_alert(std::string& shown, std::string_view ip, bool vip, health h,
                  std::string_view label = {});

/// Link filters, in the order the `t` key steps through them; `Filter` stores the position.
enum class link_filter : std::uint8_t { all, ethernet, wifi, unknown };
/// Sort orders, in the order the `s` key steps through them; `Order` stores the position.
enum class sort_order : std::uint8_t { ip, name, manufacturer, vip };

/// Link filter names, indexed by position; entries 1 to 3 are also the link words of a device.
inline constexpr std::array<std::string_view, 4> k_filters{"All", "Ethernet", "Wi-Fi", "Unknown"};
/// Sort order names, indexed by position.
inline constexpr std::array<std::string_view, 4> k_orders{"IP", "Name", "Manufacturer", "VIP"};

/// The name shown in the view line; for a filter other than `all`, the link word it keeps.
std::string_view name(link_filter f);
std::string_view name(sort_order o);
/// The next one in the key's cycle; after the last comes the first.
link_filter next(link_filter f);
sort_order next(sort_order o);
/// The link word after `link` in the cycle of the `c` key (Ethernet, Wi-Fi, Unknown); a word
/// outside the cycle is followed by Ethernet.
std::string_view next_link(std::string_view link);

/// The newest outcomes a device keeps.
inline constexpr size_t k_window = 60;
/// In-memory event lines kept.
inline constexpr size_t k_events = 200;

/// Probe outcomes the loop took in for one record since it was created: `sent` counts every
/// probe that went out (`answered` plus `missed`); an unavailable probe is not counted.
struct probe_counts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t missed = 0;
};

struct device;

/// The loss text of `missed` misses among `window` outcomes ("5%"; an exact half rounds to the
/// even neighbour: 1 of 8 gives "12%"). `window` is above 0.
std::string loss_text(std::size_t missed, std::size_t window);
/// The clean-time text at `now` of a run of fast replies that began at `since` ("-" without
/// one, "45s", "12m5s", "26h3m9s").
std::string clean_time_text(std::optional<steady_time> since, steady_time now);

/// The sort keys of a device's row, each kept with the field it was derived from, so that a
/// frame derives a key again only when that field changed (see `device::keys`).
struct row_keys {
  std::uint32_t address = 0;  ///< `IP` as a number
  std::string name;           ///< `Name`, lower-cased
  std::string_view maker;     ///< the manufacturer of `MAC`: a view into the built-in table
  /// The first eight bytes of `name` and of `maker` as big-endian numbers (zero-padded), so
  /// that most comparisons of the texts are one comparison of numbers.
  std::uint64_t name_head = 0, maker_head = 0;
  std::string from_ip, from_name, from_mac;
  bool have_address = false, have_name = false, have_maker = false;
  /// Changes with every derivation, and differs between any two derivations in the process, so
  /// that a record and generation name one set of keys.
  std::uint64_t generation = 0;
};

/// The last order `rows` made, and what it was made from: per visible device in table order,
/// the record, its keys' generation and its rank in the VIP order.
struct row_memo {
  struct seen {
    const device* d;
    std::uint64_t generation;
    std::uint64_t major;
    bool operator==(const seen&) const = default;
  };
  sort_order order = sort_order::ip;
  std::vector<seen> from;
  std::vector<device*> sorted;
};

/// One monitored host.
struct device {
  // Persisted.
  std::string IP;
  std::string MAC;
  std::string Name;
  std::string Link = "Unknown";
  bool Star = false;
  bool VIP = false;
  bool Answered = false;
  stamp First{};
  std::string Label;  ///< the crew's name, shown instead of `Name` when set
  std::string Group;  ///< the department, or empty
  bool Expected = false;

  // In memory only.
  health status = health::none;
  std::optional<steady_time> since;
  std::deque<std::int64_t> samples;
  std::int64_t misses = 0;
  bool busy = false;
  std::optional<steady_time> next;
  std::optional<steady_time> lookup;
  /// Identity of this record: a result names its record by IP and serial, so a result for a
  /// replaced record is recognised and dropped.
  std::uint64_t serial = 0;
  /// Probe results taken for this record (not persisted).
  probe_counts probes;

  /// Folds one probe outcome taken at `at` into the history and health word.
  void record(std::int64_t ms, steady_time at);
  /// The round-trip text and the loss text ("12ms", "5%"; "-" without data).
  std::pair<std::string, std::string> metrics() const;
  /// The clean-time text at `now` ("-", "45s", "12m5s", "26h3m9s").
  std::string uptime(steady_time now) const;
  /// The health word to show: the word of `status`.
  std::string_view state() const;
  /// True for "Down", "Loss", "Slow", "Error" and "Missing".
  bool issue() const;
  /// The row's keys for sorting by `o`: the address always, and the lower-cased name or the
  /// manufacturer when `o` needs it, derived again only where their field changed.
  const row_keys& keys(sort_order o) const;

 private:
  mutable row_keys keys_;
};

/// The persisted part of the state.
struct inventory {
  std::map<std::string, device> Devices;
  sort_order Order = sort_order::ip;
  link_filter Filter = link_filter::all;
  /// The group view: empty for all devices, else a group's name or `k_no_group`.
  std::string View;
};

/// One worker's answer. Names its record by address and serial.
struct result {
  std::string IP;
  std::uint64_t serial = 0;
  std::int64_t ms = 0;
  std::string name;
  bool dns = false;
};

/// Where the scheduler starts work. Each call starts one piece of work when a slot is free at
/// once and returns false, doing nothing, when none is. Slots are given back only through
/// `finished`, which the loop calls for every result it takes, so between two results the
/// slots taken only grow.
class launcher {
 public:
  virtual ~launcher() = default;
  virtual bool probe(const device& d) = 0;
  virtual bool lookup(const device& d) = 0;
  /// The loop took this result: its probe or lookup slot is free again.
  virtual void finished(const result& r) = 0;
  /// Probe slots free now: at most this many calls of `probe` succeed before the next
  /// `finished`.
  virtual size_t free_probes() const = 0;
};

/// The idle devices the scheduler may start before `until`, so that the pass after a result
/// takes from the front instead of walking `Devices`. VIP devices and the others in heaps of
/// their own, each in due order, so that the front of each is the first of its kind to come due.
/// The VIP heap of `probes` holds every idle VIP device, whenever it comes due, so that the
/// slots they will need can be kept for them.
/// An entry names its record by address and keeps the fields its place was taken from, so an
/// entry that no longer holds (record gone, busy, `next` or `VIP` changed) is known and dropped
/// when it comes to the front. A record replaced by one in the same state keeps its place rightly.
struct due_list {
  struct entry {
    std::string IP;
    std::optional<steady_time> next;
    bool VIP = false;
  };
  struct heaps {
    std::vector<entry> vip, rest;
  };
  heaps probes;
  /// The listed devices without a name whose lookup may start before `until`, also in due
  /// order: lookups take slots of their own, so they go to their devices on their own.
  heaps lookups;
  steady_time until{};
  /// Now plus the slack at the last tick: the VIP devices due then stay due until they start.
  steady_time ticked{};
  /// False until a pass lists the devices, and again while nothing is scheduled (offline).
  bool valid = false;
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
  /// The previous call's order, reused while the visible devices and their keys stay the same.
  row_memo memo;
  /// The due devices of the last full scheduling pass, kept up to date between passes.
  due_list due;

  /// Registers a host seen at `ip` with hardware address `mac` (may be empty).
  void add(std::string_view ip, std::string_view mac, moment now);
  /// The visible rows: filtered by link and saved-only view, sorted by `Order`.
  std::vector<device*> rows();
  /// Position of `selected` in `list` (0 when absent), clamped; rewrites `selected`.
  size_t normalise(const std::vector<device*>& list);
  /// Starts due work (or makes up demo outcomes) and raises `tick`.
  void schedule(launcher& work, moment now);
  /// The scheduling pass without the tick: starts work for due devices, VIP ones first, then
  /// earliest first, while slots are free. Run on every tick and whenever a result frees a
  /// slot; between ticks a VIP device is due only once its `next` has passed. Nothing in demo.
  /// Takes the devices from `due`, and walks every device only when `due` does not reach now.
  void start_due(launcher& work, moment now);
  /// Keeps `due` whole after something other than the scheduler made `d` idle, created it, or
  /// changed its `next` or `VIP`: the pass after the next result then sees it as a full walk
  /// would.
  void listed(const device& d);
  /// Folds one worker's answer into its record; logs and shows changes of the health word.
  void accept(const result& r, moment now);
  /// Keeps one event line in `events` and, outside demo, in `unwritten` for events.log.
  void log(std::string_view message, wall_time now);
  /// Logs `message` as the event `h` (its `line` and `at` filled in) and keeps `h` in `happened`.
  void log(std::string_view message, wall_time now, happening h);
  /// A file inside the data folder.
  std::string path(std::string_view name) const;
};

/// The event line for a message at `now`: local RFC 3339 time, two spaces, the message, cleaned.
std::string event_line(std::string_view message, wall_time now);

/// The inventory document as written to devices.json.
std::string encode_inventory(const inventory& inv);

/// Reads devices.json text with the strict rules. Entries whose value is null are dropped and
/// counted in `dropped`. Fails on any decode or range error (the caller words the error).
expected<inventory> decode_inventory(std::string_view text, int* dropped = nullptr);

}  // namespace quorvel
