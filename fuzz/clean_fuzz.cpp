// Feeds arbitrary bytes to the text helpers and checks what the screen relies on: clean keeps
// the number of characters, gives only printable characters and is idempotent; lower keeps the
// number of characters; what decode gives encodes back to the same characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::u32string chars = decode(input);
  require(length(input) == chars.size());

  const std::string cleaned = clean(input);
  const std::u32string cleaned_chars = decode(cleaned);
  require(cleaned_chars.size() == chars.size());
  require(std::all_of(cleaned_chars.begin(), cleaned_chars.end(), printable));
  require(clean(cleaned) == cleaned);

  require(decode(lower(input)).size() == chars.size());
  require(decode(encode(chars)) == chars);

  const std::size_t width = size % 13;
  require(length(left(input, width, cut::yes)) == width);
  require(length(right(input, width)) == std::max(width, chars.size()));
  return 0;
}
