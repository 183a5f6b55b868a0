// MAC texts as the neighbour table and the inventory give them: the manufacturer is one of the
// two fixed answers or a name of the table, and neither letter case nor colons change it.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "core/vendor.hpp"

namespace quorvel {
extern const oui_table k_oui;
}

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string without_colons(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ':') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view mac(reinterpret_cast<const char*>(data), size);
  const std::string_view answer = quorvel::vendor(mac);
  const std::string_view names = quorvel::k_oui.names;
  const std::less_equal<const char*> within;
  const bool named = !answer.empty() && within(names.data(), answer.data()) &&
                     within(answer.data() + answer.size(), names.data() + names.size());
  check(answer == "Unknown" || answer == "Private MAC" || named);
  check(quorvel::vendor(ascii_case(mac, true)) == answer);
  check(quorvel::vendor(ascii_case(mac, false)) == answer);
  // A stray UTF-8 continuation byte belongs to the character before it, unless it comes first:
  // after leading colons it is skipped, without them it is a character of its own.
  const std::string bare = without_colons(mac);
  const bool stray_first = bare.size() < mac.size() && !bare.empty() &&
                           (static_cast<unsigned char>(bare[0]) & 0xC0) == 0x80 &&
                           mac.find_first_not_of(':') > 0;
  if (!stray_first) check(quorvel::vendor(bare) == answer);
  return 0;
}
