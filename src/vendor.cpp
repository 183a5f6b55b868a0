#include "vendor.hpp"

#include <algorithm>

namespace quorvel {

extern const std::string_view k_oui_text;

namespace {

constexpr size_t k_key_size = 6;

/// A six-byte key as one number, first byte highest, so that keys compare as their texts do.
std::uint64_t pack(std::string_view key) {
  std::uint64_t packed = 0;
  for (char c : key)
    packed = packed << 8 | static_cast<unsigned char>(c);
  return packed;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

/// The first six characters of a MAC text without its colons, letters in upper case. A
/// non-ASCII character keeps only its first byte, which is no hexadecimal digit.
struct lookup_key {
  char text[k_key_size] = {};
  size_t size = 0;
  bool ascii = true;
};

/// Upper-casing ASCII letters is enough: no other letter has an upper case among the
/// hexadecimal digits, and every key is six ASCII characters.
lookup_key normalise(std::string_view mac) {
  lookup_key key;
  for (size_t i = 0; i < mac.size(); ++i) {
    const auto byte = static_cast<unsigned char>(mac[i]);
    // A UTF-8 continuation byte belongs to the character before it.
    if ((byte & 0xC0) == 0x80 && i > 0) continue;
    if (byte == ':') continue;
    if (key.size == k_key_size) break;
    key.ascii = key.ascii && byte < 0x80;
    key.text[key.size++] = ascii_upper(mac[i]);
  }
  return key;
}

bool less_key(const std::pair<std::uint64_t, std::string_view>& a,
              const std::pair<std::uint64_t, std::string_view>& b) {
  return a.first < b.first;
}

}  // namespace

oui_table::oui_table(std::string_view text) {
  entries_.reserve(text.size() / 24);
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t tab = line.find('\t');
    const std::string_view key = line.substr(0, tab);
    // Lookups are by six ASCII characters, so a key of any other length is never found.
    if (key.size() != k_key_size) continue;
    const std::string_view name = tab == line.npos ? std::string_view{} : line.substr(tab + 1);
    entries_.emplace_back(pack(key), name);
  }
  // The list usually comes sorted. A stable sort keeps the lines of one key in text order,
  // and the last of each run of one key counts.
  if (!std::is_sorted(entries_.begin(), entries_.end(), less_key)) {
    std::stable_sort(entries_.begin(), entries_.end(), less_key);
  }
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it + 1 != entries_.end() && (it + 1)->first == it->first) continue;
    *kept++ = *it;
  }
  entries_.erase(kept, entries_.end());
}

std::string_view oui_table::vendor(std::string_view mac) const {
  const lookup_key key = normalise(mac);
  if (key.size < k_key_size) return "Unknown";
  // The second digit carries the locally administered bit (value 2) of the first byte.
  if (std::string_view("2367ABEF").find(key.text[1]) != std::string_view::npos) {
    return "Private MAC";
  }
  // Six characters with a non-ASCII one among them are more than six bytes: never a key.
  if (!key.ascii) return "Unknown";
  const std::pair<std::uint64_t, std::string_view> probe{pack({key.text, k_key_size}), {}};
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), probe, less_key);
  if (found == entries_.end() || found->first != probe.first || found->second.empty()) {
    return "Unknown";
  }
  return found->second;
}

std::string_view vendor(std::string_view mac) {
  static const oui_table table(k_oui_text);
  return table.vendor(mac);
}

}  // namespace quorvel
