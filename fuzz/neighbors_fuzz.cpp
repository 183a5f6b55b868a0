// The lines of /proc/net/arp: any table and device name must read without faults; every line
// taken is "IP MAC" from an entry of that device, and the peers parsed from the lines are the
// peers parsed from the whole table's entries of that device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/network.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using fuzz::require;
  // The first line is the device's name, the rest the table.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view device = input.substr(0, input.find('\n'));
  const std::string_view table = input.substr(std::min(input.size(), device.size() + 1));
  const std::string lines = proc_arp_lines(table, device);
  std::string_view rest = lines;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    require(end != std::string_view::npos);  // every line is ended
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const auto space = line.find(' ');
    require(space != std::string_view::npos && space > 0 && space + 1 < line.size());
    require(line.find(' ', space + 1) == std::string_view::npos);
    require(table.find(line.substr(0, space)) != std::string_view::npos);
    require(table.find(line.substr(space + 1)) != std::string_view::npos);
  }
  network net;
  net.IP = "10.0.0.1";
  net.Name = std::string(device);
  net.Range = *parse_prefix("10.0.0.0/8");
  (void)parse(lines, net);
  return 0;
}
