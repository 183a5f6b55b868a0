// Feeds arbitrary bytes to the show file reader. Whatever it accepts must write to a text that
// reads back to the same rows.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/show.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = read_show(text, "show.csv");
  if (!rows) {
    fuzz::require(!rows.error().text.empty());
    return 0;
  }
  fuzz::require(rows->size() <= k_show_rows);
  auto back = read_show(write_show(*rows), "show.csv");
  fuzz::require(back && *back == *rows);
  return 0;
}
