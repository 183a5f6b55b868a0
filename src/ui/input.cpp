#include "ui/input.hpp"

namespace quorvel {

namespace {

constexpr unsigned char k_esc = 0x1B;
constexpr char32_t k_replacement = 0xFFFD;
// Longer parameter strings are never a key we know; keeping a bounded prefix is enough to tell.
constexpr size_t k_max_params = 16;

key character(char32_t c) {
  return {key::kind::character, c};
}
key special(key::kind k) {
  return {k, 0};
}

// "", "1" or "1;<modifier>": the forms an arrow key takes with and without Shift, Ctrl or Alt.
bool arrow_params(std::string_view p) {
  return p.empty() || p == "1" || p.starts_with("1;");
}

// "5" or "5;<modifier>" for `n` = '5'.
bool tilde_params(std::string_view p, char n) {
  return (p.size() == 1 && p[0] == n) || (p.size() > 2 && p[0] == n && p[1] == ';');
}

}  // namespace

std::vector<key> input_decoder::feed(std::string_view bytes, steady_time now) {
  std::vector<key> out = expire(now);
  for (char c : bytes) {
    take(static_cast<unsigned char>(c), out);
  }
  if (!bytes.empty()) {
    last_ = now;
  }
  return out;
}

std::optional<steady_time> input_decoder::deadline() const {
  if (state_ == state::ground) {
    return std::nullopt;
  }
  return last_ + k_escape_timeout;
}

std::vector<key> input_decoder::expire(steady_time now) {
  std::vector<key> out;
  if (auto d = deadline(); d && now >= *d) {
    give_up(out);
  }
  return out;
}

void input_decoder::take(unsigned char b, std::vector<key>& out) {
  switch (state_) {
    case state::ground: return take_ground(b, out);
    case state::escape: return take_escape(b, out);
    case state::csi: return take_csi(b, out);
    case state::ss3: return take_ss3(b, out);
    case state::utf8: return take_utf8(b, out);
  }
}

void input_decoder::take_ground(unsigned char b, std::vector<key>& out) {
  // Lead bytes and the range their first continuation byte must fall in; the narrowed ranges
  // shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  auto start = [&](int need, char32_t bits, unsigned char lo, unsigned char hi) {
    state_ = state::utf8;
    need_ = need;
    held_ = 1;
    code_ = bits;
    lo_ = lo;
    hi_ = hi;
  };
  if (b == k_esc) {
    state_ = state::escape;
  } else if (b == 0x03) {
    out.push_back(special(key::kind::ctrl_c));
  } else if (b < 0x20 || b == 0x7F) {
    out.push_back(special(key::kind::other));
  } else if (b < 0x80) {
    out.push_back(character(b));
  } else if (b >= 0xC2 && b <= 0xDF) {
    start(2, b & 0x1F, 0x80, 0xBF);
  } else if (b >= 0xE0 && b <= 0xEF) {
    start(3, b & 0x0F, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
  } else if (b >= 0xF0 && b <= 0xF4) {
    start(4, b & 0x07, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
  } else {
    out.push_back(character(k_replacement));
  }
}

void input_decoder::take_escape(unsigned char b, std::vector<key>& out) {
  if (b == '[' || b == 'O') {
    state_ = b == '[' ? state::csi : state::ss3;
    params_.clear();
    long_ = false;
    return;
  }
  out.push_back(special(key::kind::escape));
  state_ = state::ground;
  take_ground(b, out);
}

void input_decoder::take_csi(unsigned char b, std::vector<key>& out) {
  if (b >= 0x20 && b <= 0x3F) {
    if (params_.size() < k_max_params) {
      params_ += char(b);
    } else {
      long_ = true;
    }
    return;
  }
  state_ = state::ground;
  if (b >= 0x40 && b <= 0x7E) {
    out.push_back(finish_csi(b));
    return;
  }
  // A control byte (ESC above all) inside a sequence cuts it short; the byte starts afresh.
  out.push_back(special(key::kind::other));
  take_ground(b, out);
}

key input_decoder::finish_csi(unsigned char final_byte) const {
  if (long_) {
    return special(key::kind::other);
  }
  if ((final_byte == 'A' || final_byte == 'B') && arrow_params(params_)) {
    return special(final_byte == 'A' ? key::kind::up : key::kind::down);
  }
  if (final_byte == '~' && tilde_params(params_, '5')) {
    return special(key::kind::page_up);
  }
  if (final_byte == '~' && tilde_params(params_, '6')) {
    return special(key::kind::page_down);
  }
  return special(key::kind::other);
}

void input_decoder::take_ss3(unsigned char b, std::vector<key>& out) {
  // Old terminals put a modifier digit between ESC O and the final byte; it makes the key other.
  if (b >= 0x30 && b <= 0x3F) {
    if (params_.size() < k_max_params) {
      params_ += char(b);
    }
    return;
  }
  state_ = state::ground;
  if (b >= 0x40 && b <= 0x7E) {
    bool plain = params_.empty() && (b == 'A' || b == 'B');
    out.push_back(special(!plain ? key::kind::other : b == 'A' ? key::kind::up : key::kind::down));
    return;
  }
  out.push_back(special(key::kind::other));
  take_ground(b, out);
}

void input_decoder::take_utf8(unsigned char b, std::vector<key>& out) {
  if (b < lo_ || b > hi_) {
    // The bytes held so far are not part of a valid character: one U+FFFD each, as `decode`
    // does for text, and the byte that broke the sequence is read on its own.
    out.insert(out.end(), held_, character(k_replacement));
    state_ = state::ground;
    take_ground(b, out);
    return;
  }
  code_ = (code_ << 6) | (b & 0x3F);
  lo_ = 0x80;
  hi_ = 0xBF;
  if (++held_ == need_) {
    out.push_back(character(code_));
    state_ = state::ground;
  }
}

void input_decoder::give_up(std::vector<key>& out) {
  switch (state_) {
    case state::ground: break;
    case state::escape: out.push_back(special(key::kind::escape)); break;
    case state::csi:
    case state::ss3: out.push_back(special(key::kind::other)); break;
    case state::utf8: out.insert(out.end(), held_, character(k_replacement)); break;
  }
  state_ = state::ground;
}

}  // namespace quorvel
