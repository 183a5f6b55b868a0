#include <fstream>
#include <iterator>
#include <sstream>

#include "network.hpp"

namespace quorvel {

namespace {

constexpr char k_arp_table[] = "/proc/net/arp";
constexpr unsigned k_complete = 0x2;  // ATF_COM: the entry holds a resolved hardware address

// Columns of /proc/net/arp: IP address, HW type, Flags, HW address, Mask, Device.
struct arp_row {
  std::string ip, type, flags, mac, mask, device;
};

bool complete(const std::string& flags) {
  try {
    return (std::stoul(flags, nullptr, 16) & k_complete) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> read_table() {
  std::ifstream file(k_arp_table);
  if (!file) {
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string proc_arp_lines(std::string_view table, std::string_view device) {
  std::istringstream rows{std::string(table)};
  std::string line;
  std::string out;
  std::getline(rows, line);  // the column titles
  while (std::getline(rows, line)) {
    std::istringstream fields(line);
    arp_row row;
    fields >> row.ip >> row.type >> row.flags >> row.mac >> row.mask >> row.device;
    if (fields && row.device == device && complete(row.flags)) {
      out += row.ip + " " + row.mac + "\n";
    }
  }
  return out;
}

scan neighbors(const network& net) {
  auto table = read_table();
  if (!table) {
    return {{}, k_table_unavailable, false};
  }
  // An interface without entries is normal (nothing has been heard from yet), so only a table
  // that cannot be read at all is reported.
  return {parse(proc_arp_lines(*table, net.Name), net), "", false};
}

}  // namespace quorvel
