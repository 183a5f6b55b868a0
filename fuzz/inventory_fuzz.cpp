// Feeds arbitrary bytes to the inventory reader. Whatever it accepts must encode to a text that
// reads back to the same table, order and filter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int dropped = 0;
  auto inv = decode_inventory(text, &dropped);
  if (!inv) return 0;
  auto back = decode_inventory(encode_inventory(*inv));
  if (!back || back->Order != inv->Order || back->Filter != inv->Filter ||
      back->Devices.size() != inv->Devices.size())
    std::abort();
  for (const auto& [ip, d] : inv->Devices) {
    auto it = back->Devices.find(ip);
    if (it == back->Devices.end() || it->second.IP != d.IP || it->second.Name != d.Name ||
        it->second.MAC != d.MAC || it->second.Link != d.Link || it->second.First != d.First ||
        it->second.Star != d.Star || it->second.VIP != d.VIP || it->second.Answered != d.Answered)
      std::abort();
  }
  return 0;
}
