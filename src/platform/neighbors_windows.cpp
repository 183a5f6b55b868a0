// The neighbour table from the system's arp program.

#include "platform/neighbors.hpp"
#include "platform/process.hpp"

namespace quorvel {

expected<std::string> neighbor_table(const network& net) {
  // "-N" with the adapter's address lists the table of that interface only.
  auto table = command("arp", {"-a", "-N", net.IP});
  if (!table) {
    return table;
  }
  // arp names the interface even when it has no entries, so no output at all means it failed.
  if (table->empty()) {
    return fail("arp printed nothing");
  }
  return table;
}

}  // namespace quorvel
