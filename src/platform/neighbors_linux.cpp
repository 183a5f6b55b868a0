#include "platform/files.hpp"
#include "platform/neighbors.hpp"

namespace quorvel {

namespace {

constexpr char k_arp_table[] = "/proc/net/arp";

}  // namespace

expected<std::string> neighbor_table(const network& net) {
  auto table = read_file(k_arp_table);
  if (!table) return std::unexpected(table.error());
  if (!*table) return fail(std::string("open ") + k_arp_table + ": no such file");
  return proc_arp_lines(**table, net.Name);
}

}  // namespace quorvel
