// Reverse lookups through Winsock.

#include <ws2tcpip.h>

#include "platform/resolve.hpp"
#include "platform/windows.hpp"

namespace quorvel {

std::string reverse_name(const std::string& ip) {
  auto parsed = parse_ipv4(ip);
  if (!parsed || !winsock()) {
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(*parsed);
  wchar_t host[NI_MAXHOST];
  if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, NI_MAXHOST,
                     nullptr, 0, NI_NAMEREQD) != 0) {
    return {};
  }
  std::string name = narrow(host);
  if (name.ends_with('.')) {
    name.pop_back();
  }
  return name;
}

}  // namespace quorvel
