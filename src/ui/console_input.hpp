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

}  // namespace quorvel
