// Adapters from the IP Helper library, the default-route address from Winsock.

#include <ws2tcpip.h>

#include <cstdio>
#include <memory>

#include "platform/adapters.hpp"
#include "platform/windows.hpp"

namespace quorvel {

namespace {

class unique_socket {
 public:
  explicit unique_socket(SOCKET s) : socket_(s) {}
  unique_socket(const unique_socket&) = delete;
  unique_socket& operator=(const unique_socket&) = delete;
  ~unique_socket() {
    if (socket_ != INVALID_SOCKET) {
      ::closesocket(socket_);
    }
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

std::string hardware_text(const IP_ADAPTER_ADDRESSES& adapter) {
  std::string text;
  for (ULONG i = 0; i < adapter.PhysicalAddressLength && i < MAX_ADAPTER_ADDRESS_LENGTH; ++i) {
    char octet[4];
    std::snprintf(octet, sizeof octet, i == 0 ? "%02x" : ":%02x", adapter.PhysicalAddress[i]);
    text += octet;
  }
  return text;
}

// "192.168.1.10/24" from an address and its on-link prefix length.
std::string address_text(const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
  const SOCKET_ADDRESS& where = unicast.Address;
  char host[NI_MAXHOST];
  if (where.lpSockaddr == nullptr || ::getnameinfo(where.lpSockaddr, where.iSockaddrLength, host,
                                                   sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return std::string(host) + "/" + std::to_string(unsigned(unicast.OnLinkPrefixLength));
}

// The list grows when an adapter appears between asking for the size and filling it, so the
// size is asked again a few times.
std::unique_ptr<char[]> adapter_list() {
  static auto* const get_adapters =
      system_function<decltype(::GetAdaptersAddresses)>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!get_adapters) return nullptr;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_unique<char[]>(size);
    ULONG rc = get_adapters(AF_UNSPEC, flags, nullptr,
                            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (rc == NO_ERROR) {
      return buffer;
    }
    if (rc != ERROR_BUFFER_OVERFLOW) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<interface_info> interfaces_of(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<interface_info> list;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    interface_info& info = list.emplace_back();
    info.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string();
    // An adapter without IPv4 has no IPv4 index.
    info.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    // Operationally up: enabled and connected (an unplugged cable is down).
    info.up = a->OperStatus == IfOperStatusUp;
    info.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    info.mac = hardware_text(*a);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (std::string text = address_text(*u); !text.empty()) {
        info.addresses.push_back(std::move(text));
      }
    }
  }
  return list;
}

std::vector<interface_info> interfaces() {
  // getnameinfo, which writes the addresses, is a Winsock call.
  auto buffer = winsock() ? adapter_list() : nullptr;
  if (!buffer) {
    return {};
  }
  return interfaces_of(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()));
}

std::string route_address() {
  if (!winsock()) {
    return {};
  }
  unique_socket sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (sock.get() == INVALID_SOCKET) {
    return {};
  }
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(53);
  outside.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
  // Connecting a UDP socket only picks the route and the local address; nothing is sent.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside) != 0) {
    return {};
  }
  sockaddr_in local{};
  int size = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_addr.s_addr == 0) {
    return {};
  }
  return format_ipv4(ntohl(local.sin_addr.s_addr));
}

}  // namespace quorvel
