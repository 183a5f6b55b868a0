// What the program learns from the system about the local network: the adapters, the
// neighbours of one adapter, and the names of hosts. The system's answers come through the
// platform seams; the decisions are the pure ones of network.cpp.

#include <chrono>

#include "platform/adapters.hpp"
#include "platform/neighbors.hpp"
#include "platform/resolve.hpp"
#include "services/discovery.hpp"

namespace quorvel {

std::vector<network> networks() {
  return eligible(interfaces());
}

expected<network> choose(const std::vector<network>& list, std::string_view wanted) {
  return choose(list, wanted, wanted.empty() ? route_address() : std::string());
}

scan neighbors(const network& net) {
  auto table = neighbor_table(net);
  if (!table) {
    return {{}, k_table_unavailable, false};
  }
  // An interface without entries is normal (nothing has been heard from yet), so only a table
  // that cannot be read at all is reported.
  return {parse(*table, net), "", false};
}

std::string resolve(const std::string& ip, std::chrono::milliseconds limit,
                    const std::function<std::string(const std::string&)>& names) {
  auto start = std::chrono::steady_clock::now();
  std::string name = names(ip);
  // The call is never left running behind the caller's back: the limit only decides whether
  // its answer is still worth using.
  if (std::chrono::steady_clock::now() - start > limit) name.clear();
  return name;
}

}  // namespace quorvel
