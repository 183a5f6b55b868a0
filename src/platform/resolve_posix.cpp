#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/resolve.hpp"

namespace quorvel {

std::string reverse_name(const std::string& ip) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    return {};
  }
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                       sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    return {};
  }
  std::string name(host);
  if (name.ends_with('.')) {
    name.pop_back();
  }
  return name;
}

}  // namespace quorvel
