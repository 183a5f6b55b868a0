#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

#include "unicode_tables.hpp"

namespace quorvel {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

/// The number of bytes a sequence starting with `lead` claims, 0 for a byte that cannot start
/// one (a continuation byte, C0, C1 or F5 to FF: C0 and C1 could only start overlong forms).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

/// Reads the code point at `at` and moves `at` past it. A byte that does not begin a complete,
/// shortest-form sequence of a Unicode scalar value gives U+FFFD and moves `at` by that one
/// byte, so each bad byte of the input stands for exactly one character.
char32_t next(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const size_t size = sequence_length(lead);
  if (size == 1) {
    ++at;
    return lead;
  }
  if (size == 0 || text.size() - at < size) {
    ++at;
    return k_replacement;
  }
  char32_t c = lead & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return k_replacement;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  constexpr char32_t k_smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < k_smallest[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return k_replacement;
  }
  at += size;
  return c;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

char32_t lower_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const auto runs = unicode::lower_runs;
  const auto after = std::upper_bound(runs.begin(), runs.end(), c,
                                      [](char32_t v, const auto& run) { return v < run.first; });
  if (after == runs.begin()) return c;
  const auto& run = *(after - 1);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

bool in_ranges(std::span<const unicode::code_range> ranges, char32_t c) {
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), c,
                       [](char32_t v, const auto& range) { return v < range.first; });
  return after != ranges.begin() && c <= (after - 1)->last;
}

/// The byte offset just past the characters of `text` that fit in `width` cells, and the
/// cells they take.
std::pair<size_t, size_t> prefix_fitting(std::string_view text, size_t width) {
  size_t at = 0;
  size_t used = 0;
  while (at < text.size()) {
    size_t from = at;
    size_t w = cell_width(next(text, at));
    if (used + w > width) return {from, used};
    used += w;
  }
  return {at, used};
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();)
    out.push_back(next(utf8, at));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    append_utf8(out, c);
  return out;
}

bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return in_ranges(unicode::printable_ranges, c);
}

bool wide(char32_t c) {
  if (c < 0x80) return false;
  return in_ranges(unicode::wide_ranges, c);
}

bool zero_width(char32_t c) {
  if (c < 0x80) return false;
  return in_ranges(unicode::zero_width_ranges, c);
}

size_t cell_width(char32_t c) {
  if (c < 0x80) return 1;
  if (zero_width(c)) return 0;
  // Unassigned code points in the blocks of wide characters are wide by their tables, but
  // shown as one space.
  return wide(c) && printable(c) ? 2 : 1;
}

std::string clean(std::string_view text) {
  // Most texts on screen are plain ASCII: they come out as they went in.
  if (printable_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next(text, at);
    append_utf8(out, printable(c) ? c : U' ');
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t from = at;
    const char32_t c = next(text, at);
    const auto byte = static_cast<unsigned char>(text[from]);
    char escape[8];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F || (c == k_replacement && at - from == 1)) {
      std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(byte));
      out += escape;
    } else if (c >= 0x80 && c < 0xA0) {
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      out += escape;
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();)
    append_utf8(out, lower_char(next(text, at)));
  return out;
}

size_t length(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++count)
    next(text, at);
  return count;
}

size_t cell_width(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();)
    count += cell_width(next(text, at));
  return count;
}

std::u32string on_screen(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next(text, at);
    if (printable(c))
      out.push_back(c);
    else if (!zero_width(c))
      out.push_back(U' ');
  }
  return out;
}

std::string left(std::string_view text, size_t width, cut how) {
  auto [bytes, used] =
      how == cut::yes ? prefix_fitting(text, width) : std::pair(text.size(), cell_width(text));
  std::string out(text.substr(0, bytes));
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string right(std::string_view text, size_t width) {
  const size_t size = cell_width(text);
  std::string out(size < width ? width - size : 0, ' ');
  out.append(text);
  return out;
}

}  // namespace quorvel
