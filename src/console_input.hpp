#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

/// The fields of one Windows console input record that the program reads, copied out of the
/// platform's structure so that their translation is plain code.
struct console_record {
  enum class kind { key, resize, other };
  kind what = kind::other;
  bool down = false;              ///< key records: pressed, not released
  char16_t unit = 0;              ///< key records: the UTF-16 code unit typed, 0 for none
  std::uint16_t repeat = 1;       ///< key records: how many times the key repeated
  std::uint16_t virtual_key = 0;  ///< key records: the key's virtual-key code
};

/// What a batch of console records means to the terminal: bytes for the input decoder (the
/// same bytes a POSIX terminal sends for those keys) and whether the console changed size.
struct console_input {
  std::string bytes;
  bool resized = false;
};

/// Turns console input records into terminal bytes. In virtual-terminal input mode the console
/// sends every key as the code units of its VT sequence (ESC [ A for the up arrow, 0x03 for
/// Ctrl+C), one unit per key-down record; characters outside the Basic Multilingual Plane come
/// as a surrogate pair in two records. Consoles without that mode send the arrow and page keys
/// as records without a unit: those become their VT sequences too. Key releases and records of
/// other kinds (focus, menu, mouse) carry nothing. A surrogate without its partner becomes
/// U+FFFD.
class console_decoder {
 public:
  /// Adds what `r` means to `out`.
  void take(const console_record& r, console_input& out);

 private:
  void unit(char16_t u, std::string& out);
  void flush(std::string& out);

  char16_t high_ = 0;  ///< a high surrogate waiting for its low half
};

/// Bits of the Windows console modes that the terminal sets or clears, by their documented
/// values, so that the arithmetic on them is plain code.
namespace console_mode {
inline constexpr std::uint32_t processed_input = 0x0001;
inline constexpr std::uint32_t window_input = 0x0008;
inline constexpr std::uint32_t insert = 0x0020;
inline constexpr std::uint32_t quick_edit = 0x0040;
inline constexpr std::uint32_t extended_flags = 0x0080;
inline constexpr std::uint32_t virtual_terminal_input = 0x0200;
inline constexpr std::uint32_t processed_output = 0x0001;
inline constexpr std::uint32_t wrap_at_eol = 0x0002;
inline constexpr std::uint32_t virtual_terminal_processing = 0x0004;
inline constexpr std::uint32_t no_auto_return = 0x0008;
}  // namespace console_mode

/// The modes of a console's input and output.
struct console_modes {
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  bool operator==(const console_modes&) const = default;
};

/// Whether input keys come as VT sequences or, on consoles that refuse that, as virtual keys.
enum class vt_input { yes, no };

/// The modes for the full screen, given the modes `found`. Input: raw (no line editing, no
/// echo, Ctrl+C as a key), window size records, keys as VT sequences when `keys` says so, and
/// QuickEdit and insert mode off, with the extended-flags bit without which the console leaves
/// them as they were: while a QuickEdit selection is open the console holds every write.
/// Output: the found bits, plus VT sequences and no automatic return, minus the wrap at the end
/// of a line (the screen never writes past its last column and never relies on wrapping).
console_modes full_screen_modes(console_modes found, vt_input keys);

/// The modes that give `found` back. The input mode carries the extended-flags bit, so QuickEdit
/// and insert mode return to the state that `found` reports.
console_modes restored_modes(console_modes found);

}  // namespace quorvel
