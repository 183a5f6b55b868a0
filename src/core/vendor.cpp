#include "core/vendor.hpp"

#include <algorithm>

namespace quorvel {

extern const oui_table k_oui;

namespace {

constexpr size_t k_key_size = 6;

/// The value of a hexadecimal digit in either case, or -1.
int digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;  // ASCII upper to lower case
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/// The first six characters of a MAC text without its colons, in one pass and without a copy.
/// Letters count in either case: upper-casing ASCII is all the lookup does to its text, and no
/// other letter has an upper case among the hexadecimal digits. A non-ASCII character is one
/// character and no hexadecimal digit.
struct lookup_key {
  size_t size = 0;
  int second = -1;          // the second character's digit value, -1 for any other character
  bool hexadecimal = true;  // all six characters are hexadecimal digits
  std::uint32_t number = 0;
};

lookup_key normalise(std::string_view mac) {
  lookup_key key;
  for (size_t i = 0; i < mac.size(); ++i) {
    const auto byte = static_cast<unsigned char>(mac[i]);
    // A UTF-8 continuation byte belongs to the character before it.
    if ((byte & 0xC0) == 0x80 && i > 0) continue;
    if (byte == ':') continue;
    if (key.size == k_key_size) break;
    const int value = digit(byte);
    if (key.size == 1) key.second = value;
    key.hexadecimal = key.hexadecimal && value >= 0;
    key.number = key.number << 4 | static_cast<std::uint32_t>(value & 0xF);
    ++key.size;
  }
  return key;
}

}  // namespace

std::string_view oui_table::vendor(std::string_view mac) const {
  const lookup_key key = normalise(mac);
  if (key.size < k_key_size) return "Unknown";
  // The second digit carries the locally administered bit (value 2) of the first byte: it is
  // one of 2367ABEF.
  if (key.second >= 0 && (key.second & 2) != 0) return "Private MAC";
  // Every key in the table is six hexadecimal digits.
  if (!key.hexadecimal) return "Unknown";
  const auto bucket = key.number >> k_oui_bucket_bits;
  const auto bits = static_cast<std::uint16_t>(key.number & (k_oui_buckets - 1));
  const auto begin = low.begin() + first[bucket];
  const auto end = low.begin() + first[bucket + 1];
  const auto found = std::lower_bound(begin, end, bits);
  if (found == end || *found != bits) return "Unknown";
  const std::uint32_t ref = refs[static_cast<size_t>(found - low.begin())];
  return names.substr(ref >> 8, ref & 0xFF);
}

std::string_view vendor(std::string_view mac) {
  return k_oui.vendor(mac);
}

}  // namespace quorvel
