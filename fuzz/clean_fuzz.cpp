// Feeds arbitrary bytes to the text helpers and checks what the screen relies on: clean keeps
// the number of characters, gives only printable characters and is idempotent; lower keeps the
// number of characters; what decode gives encodes back to the same characters; what the screen
// shows of a text takes the cells the text is counted in.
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

  // Widths count cells: a cut text fills its width exactly, and its text is a prefix of the
  // input up to the padding.
  const std::size_t width = size % 13;
  const std::string cut_text = left(input, width, cut::yes);
  require(cell_width(cut_text) == width);
  const std::size_t kept = cut_text.find_last_not_of(' ') + 1;
  require(input.substr(0, kept) == std::string_view(cut_text).substr(0, kept));
  require(cell_width(right(input, width)) == std::max(width, cell_width(input)));
  require(cell_width(input) <= 2 * chars.size());

  // What the screen shows of a text takes the cells the text is counted in, and nothing in it
  // could steer a terminal.
  const std::u32string shown = on_screen(input);
  std::size_t cells = 0;
  for (char32_t c : shown) {
    require(printable(c));
    cells += cell_width(c);
  }
  require(cells == cell_width(input));
  return 0;
}
