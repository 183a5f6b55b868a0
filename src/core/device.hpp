#pragma once

// One monitored host: the record, its health words and the texts shown for it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base.hpp"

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

/// Link filter names, indexed by position; entries 1 to 3 are also the link words of a device.
inline constexpr std::array<std::string_view, 4> k_filters{"All", "Ethernet", "Wi-Fi", "Unknown"};

/// The name shown in the view line; for a filter other than `all`, the link word it keeps.
std::string_view name(link_filter f);
/// The next one in the key's cycle; after the last comes the first.
link_filter next(link_filter f);
/// The link word after `link` in the cycle of the `c` key (Ethernet, Wi-Fi, Unknown); a word
/// outside the cycle is followed by Ethernet.
std::string_view next_link(std::string_view link);

/// The newest outcomes a device keeps.
inline constexpr size_t k_window = 60;

/// The newest outcomes of a device, oldest first, at most `k_window` of them in place: a record
/// holds its whole history without a heap block of its own. A value added to a full window
/// pushes the oldest out.
class sample_window {
 public:
  using value_type = std::int64_t;
  using const_iterator = const std::int64_t*;

  sample_window() = default;
  sample_window(std::initializer_list<std::int64_t> values) {
    assign(values.begin(), values.end());
  }
  sample_window& operator=(std::initializer_list<std::int64_t> values) {
    assign(values.begin(), values.end());
    return *this;
  }

  void push_back(std::int64_t v);
  void pop_front();
  void clear() { size_ = 0; }
  /// The window as `n` copies of `v` (the newest `k_window` of them).
  void assign(std::size_t n, std::int64_t v);
  /// The window as the values of [first, last) (the newest `k_window` of them).
  template <std::input_iterator it>
  void assign(it first, it last) {
    clear();
    for (; first != last; ++first)
      push_back(*first);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::int64_t* begin() const { return values_.data(); }
  const std::int64_t* end() const { return values_.data() + size_; }
  const std::int64_t* data() const { return values_.data(); }
  std::int64_t front() const { return values_[0]; }
  std::int64_t back() const { return values_[size_ - 1]; }
  std::int64_t operator[](std::size_t i) const { return values_[i]; }

 private:
  std::array<std::int64_t, k_window> values_{};
  std::uint8_t size_ = 0;
};

/// Probe outcomes the loop took in for one record since it was created: `sent` counts every
/// probe that went out (`answered` plus `missed`); an unavailable probe is not counted.
struct probe_counts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t missed = 0;
};

/// The loss text of `missed` misses among `window` outcomes ("5%"; an exact half rounds to the
/// even neighbour: 1 of 8 gives "12%"). `window` is above 0.
std::string loss_text(std::size_t missed, std::size_t window);
/// The clean-time text at `now` of a run of fast replies that began at `since` ("-" without
/// one, "45s", "12m5s", "26h3m9s").
std::string clean_time_text(optional_time since, steady_time now);

/// The sort keys of the name and manufacturer orders, each kept with the field it was derived
/// from.
struct text_keys {
  std::string name;        ///< `Name`, lower-cased
  std::string_view maker;  ///< the manufacturer of `MAC`: a view into the built-in table
  /// The first eight bytes of `name` and of `maker` as big-endian numbers (zero-padded), so
  /// that most comparisons of the texts are one comparison of numbers.
  std::uint64_t name_head = 0, maker_head = 0;
  std::string from_name, from_mac;
  bool have_name = false, have_maker = false;
};

/// The sort keys of a device's row, each kept with the field it was derived from, so that a
/// frame derives a key again only when that field changed (see `row_order`).
struct row_keys {
  std::uint32_t address = 0;  ///< `IP` as a number
  bool have_address = false;
  std::string from_ip;
  /// Made when an order first needs them: the address order, the one a table starts in, needs
  /// none of them, and they are most of the keys' bytes.
  std::unique_ptr<text_keys> texts;
  /// Changes with every derivation, and differs between any two derivations of one model, so
  /// that a record and generation name one set of keys.
  std::uint64_t generation = 0;
};

/// Where a record keeps its row keys. A copy starts empty, so that keys and their generation
/// never leave the model that derived them.
struct row_keys_slot {
  row_keys keys;
  row_keys_slot() = default;
  row_keys_slot(const row_keys_slot&) {}
  row_keys_slot& operator=(const row_keys_slot&) {
    keys = {};
    return *this;
  }
};

/// A text that most records leave empty: the size of a pointer while empty, its characters in a
/// block of their own once set. Reads as a `const std::string&`.
class rare_text {
 public:
  rare_text() = default;
  rare_text(std::string_view text) { assign(text); }  // NOLINT: stands in for a std::string
  rare_text(const char* text) : rare_text(std::string_view(text)) {}
  rare_text(const rare_text& other) : rare_text(other.str()) {}
  rare_text(rare_text&&) noexcept = default;
  rare_text& operator=(const rare_text& other) {
    if (this != &other) assign(other.str());
    return *this;
  }
  rare_text& operator=(rare_text&&) noexcept = default;
  rare_text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  rare_text& operator=(const char* text) { return *this = std::string_view(text); }

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as a std::string
  bool empty() const { return !text_; }
  friend bool operator==(const rare_text& a, const rare_text& b) { return a.str() == b.str(); }
  friend bool operator==(const rare_text& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const rare_text& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text() {
    static const std::string none;
    return none;
  }
  void assign(std::string_view text) {
    text_ = text.empty() ? nullptr : std::make_unique<std::string>(text);
  }
  std::unique_ptr<std::string> text_;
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
  rare_text Label;  ///< the crew's name, shown instead of `Name` when set
  rare_text Group;  ///< the department, or empty
  bool Expected = false;

  // In memory only.
  health status = health::none;
  optional_time since;
  std::int64_t misses = 0;
  bool busy = false;
  optional_time next;
  optional_time lookup;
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

 private:
  /// The view order's keys of this row: only `row_order` reads and writes them.
  friend class row_order;
  row_keys_slot keys_;

 public:
  /// The newest outcomes, oldest first. Kept last: the walks over every record (the rows, the
  /// counts, the schedule) read the fields above, which then share fewer cache lines.
  sample_window samples;
};

}  // namespace quorvel
