// What the program learns from the system about the local network: the adapters, the
// neighbours of one adapter, and the names of hosts. The system's answers come through the
// platform seams; the decisions are the pure ones of network.cpp.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "discovery.hpp"
#include "platform/adapters.hpp"
#include "platform/neighbors.hpp"
#include "platform/resolve.hpp"

namespace quorvel {

namespace {

// Shared by a lookup and its helper thread, which may outlive the caller's wait.
struct lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::string name;
};

}  // namespace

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

std::string resolve(const std::string& ip, std::chrono::milliseconds limit) {
  auto state = std::make_shared<lookup>();
  try {
    std::thread([state, ip] {
      std::string name = reverse_name(ip);
      std::lock_guard lock(state->mutex);
      state->name = std::move(name);
      state->done = true;
      state->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lock(state->mutex);
  if (!state->done_signal.wait_for(lock, limit, [&] { return state->done; })) {
    return {};
  }
  return state->name;
}

}  // namespace quorvel
