#include "console_input.hpp"

#include "text.hpp"

namespace quorvel {

namespace {

// Virtual-key codes of the keys the session knows, and the sequences a terminal sends for them.
struct named_key {
  std::uint16_t code;
  const char* sequence;
};
constexpr named_key k_named_keys[] = {
    {0x21, "\x1b[5~"},  // Page Up
    {0x22, "\x1b[6~"},  // Page Down
    {0x26, "\x1b[A"},   // Up
    {0x28, "\x1b[B"},   // Down
};

bool is_high(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

void console_decoder::take(const console_record& r, console_input& out) {
  if (r.what == console_record::kind::resize) {
    out.resized = true;
    return;
  }
  if (r.what != console_record::kind::key || !r.down) return;
  for (int i = 0; i < (r.repeat ? r.repeat : 1); ++i) {
    if (r.unit != 0) {
      unit(r.unit, out.bytes);
      continue;
    }
    for (const named_key& k : k_named_keys) {
      if (k.code != r.virtual_key) continue;
      flush(out.bytes);
      out.bytes += k.sequence;
    }
  }
}

void console_decoder::flush(std::string& out) {
  if (high_) append_utf8(out, 0xFFFD);
  high_ = 0;
}

void console_decoder::unit(char16_t u, std::string& out) {
  if (high_ && is_low(u)) {
    append_utf8(out, 0x10000 + ((char32_t(high_) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
    high_ = 0;
    return;
  }
  flush(out);
  if (is_high(u)) {
    high_ = u;
  } else {
    append_utf8(out, is_low(u) ? 0xFFFD : char32_t(u));
  }
}

console_modes full_screen_modes(console_modes found, vt_input keys) {
  namespace mode = console_mode;
  std::uint32_t in = mode::window_input | mode::extended_flags |
                     (keys == vt_input::yes ? mode::virtual_terminal_input : 0);
  std::uint32_t out =
      found.out | mode::processed_output | mode::virtual_terminal_processing | mode::no_auto_return;
  return {in, out & ~mode::wrap_at_eol};
}

console_modes restored_modes(console_modes found) {
  return {found.in | console_mode::extended_flags, found.out};
}

}  // namespace quorvel
