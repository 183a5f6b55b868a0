#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base.hpp"

namespace quorvel {

/// One key press as the session sees it.
struct key {
  enum class kind { character, escape, ctrl_c, up, down, page_up, page_down, other };
  kind what = kind::character;
  char32_t ch = 0;  ///< the character of `character` keys; 0 otherwise
  bool operator==(const key&) const = default;
};

/// The terminal changed size.
struct resize {
  bool operator==(const resize&) const = default;
};

using terminal_event = std::variant<key, resize>;

/// Turns the bytes a terminal sends into keys. Pure: no I/O, and time is passed in, so the
/// Escape timeout is deterministic. Bytes may arrive in any split: one feed may hold many keys
/// or half of one.
///
/// What comes out:
/// - UTF-8 characters as `character` keys; every byte that cannot be part of a valid sequence
///   becomes one U+FFFD character.
/// - ESC [ A / ESC O A and ESC [ B / ESC O B (also with a modifier, ESC [ 1 ; N A) as `up` and
///   `down`; ESC [ 5 ~ and ESC [ 6 ~ (also ESC [ 5 ; N ~) as `page_up` and `page_down`.
/// - Byte 0x03 as `ctrl_c`.
/// - ESC with nothing after it for `k_escape_timeout` as `escape`. ESC followed by a byte that
///   starts no sequence is `escape` and then that byte's own key (Escape typed fast, or Alt+key).
/// - Every other CSI or SS3 sequence, and one cut short by the timeout, as one `other` key; their
///   bytes never come out as characters.
/// - Every other control byte (Enter, Tab, Backspace, Ctrl+letter, DEL) as `other`: none of them
///   is a command, and reporting them as characters would only invite matching on control codes.
class input_decoder {
 public:
  /// How long an unfinished sequence may wait for its next byte.
  static constexpr std::chrono::milliseconds k_escape_timeout{50};

  /// Decodes bytes that arrived at `now` and returns the keys they complete. An unfinished
  /// sequence whose deadline has already passed at `now` is finished first (see `expire`).
  [[nodiscard]] std::vector<key> feed(std::string_view bytes, steady_time now);

  /// When the unfinished sequence must be given up if no byte arrives; empty when none is held.
  [[nodiscard]] std::optional<steady_time> deadline() const;

  /// Gives up the unfinished sequence when its deadline is at or before `now`: a lone ESC
  /// becomes `escape`, a cut CSI or SS3 sequence `other`, a cut UTF-8 character one U+FFFD per
  /// byte held. Returns nothing before the deadline.
  [[nodiscard]] std::vector<key> expire(steady_time now);

 private:
  enum class state { ground, escape, csi, ss3, utf8 };

  void take(unsigned char b, std::vector<key>& out);
  void take_ground(unsigned char b, std::vector<key>& out);
  void take_escape(unsigned char b, std::vector<key>& out);
  void take_csi(unsigned char b, std::vector<key>& out);
  void take_ss3(unsigned char b, std::vector<key>& out);
  void take_utf8(unsigned char b, std::vector<key>& out);
  void give_up(std::vector<key>& out);
  key finish_csi(unsigned char final_byte) const;

  state state_ = state::ground;
  steady_time last_{};
  std::string params_;       ///< parameter and intermediate bytes of the sequence being read
  bool long_ = false;        ///< that sequence had more of them than `params_` keeps
  char32_t code_ = 0;        ///< code point bits of the UTF-8 character being read
  int held_ = 0;             ///< bytes of that character read so far
  int need_ = 0;             ///< bytes that character has in all
  unsigned char lo_ = 0x80;  ///< allowed range of the next continuation byte
  unsigned char hi_ = 0xBF;
};

}  // namespace quorvel
