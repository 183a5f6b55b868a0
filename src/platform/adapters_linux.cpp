#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <bit>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/adapters.hpp"
#include "platform/posix.hpp"

namespace quorvel {

namespace {

// Linux reports an IPv4 address carrying a label ("eth0:1") under that label; the interface
// itself is the part before the colon, which interface names cannot contain.
std::string interface_name(const char* reported) {
  std::string name(reported);
  return name.substr(0, name.find(':'));
}

interface_info& named(std::vector<interface_info>& list, const std::string& name) {
  for (interface_info& info : list) {
    if (info.name == name) {
      return info;
    }
  }
  interface_info& info = list.emplace_back();
  info.name = name;
  info.index = if_nametoindex(name.c_str());
  return info;
}

std::string hardware_text(const sockaddr_ll& link) {
  std::string text;
  for (int i = 0; i < link.sll_halen && i < 8; ++i) {
    char octet[4];
    std::snprintf(octet, sizeof octet, i == 0 ? "%02x" : ":%02x", link.sll_addr[i]);
    text += octet;
  }
  return text;
}

int mask_length(const sockaddr* netmask, int family) {
  if (netmask == nullptr) {
    return family == AF_INET ? 32 : 128;
  }
  int bits = 0;
  if (family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
  } else {
    for (unsigned char byte : reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr.s6_addr) {
      bits += std::popcount(byte);
    }
  }
  return bits;
}

std::string address_text(const ifaddrs& entry) {
  int family = entry.ifa_addr->sa_family;
  const void* raw = family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr)
                        : &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, raw, text, sizeof text) == nullptr) {
    return {};
  }
  return std::string(text) + "/" + std::to_string(mask_length(entry.ifa_netmask, family));
}

}  // namespace

std::vector<interface_info> interfaces() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return {};
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, freeifaddrs);
  std::vector<interface_info> list;
  for (const ifaddrs* p = first; p != nullptr; p = p->ifa_next) {
    interface_info& info = named(list, interface_name(p->ifa_name));
    // Carrier matters as much as the administrative flag: an unplugged cable is down.
    info.up = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
    info.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    int family = p->ifa_addr != nullptr ? p->ifa_addr->sa_family : AF_UNSPEC;
    if (family == AF_PACKET) {
      info.mac = hardware_text(*reinterpret_cast<const sockaddr_ll*>(p->ifa_addr));
    } else if (family == AF_INET || family == AF_INET6) {
      if (std::string text = address_text(*p); !text.empty()) {
        info.addresses.push_back(std::move(text));
      }
    }
  }
  return list;
}

std::string route_address() {
  unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    return {};
  }
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(53);
  inet_pton(AF_INET, "1.1.1.1", &outside.sin_addr);
  // Connecting a UDP socket only picks the route and the local address; nothing is sent.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside) != 0) {
    return {};
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace quorvel
