#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "files.hpp"
#include "network.hpp"

namespace quorvel {

namespace {

using std::chrono::steady_clock;

constexpr auto k_limit = std::chrono::milliseconds(900);
constexpr std::int64_t k_miss = -1;
constexpr std::int64_t k_unavailable = -2;
constexpr std::size_t k_echo_size = 8;  // the echo header alone: the request carries no data
constexpr std::size_t k_ip_header = 20;

// What identifies our request on the wire; all fields in network byte order.
struct echo {
  std::uint32_t destination = 0;
  std::uint16_t id = 0;
  std::uint16_t sequence = 0;
  bool raw = false;
};

enum class verdict { other, reply, error };

std::uint16_t wire16(const std::uint8_t* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint32_t wire32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The Internet checksum (RFC 1071); 0 over a message that carries a correct one.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += std::uint32_t(data[i]) << 8 | data[i + 1];
  }
  if (size % 2 != 0) {
    sum += std::uint32_t(data[size - 1]) << 8;
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return std::uint16_t(~sum);
}

bool is_error_type(std::uint8_t type) {
  return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

// True when an echo header (the start of `header`) is our request or its reply.
bool same_exchange(const std::uint8_t* header, const echo& request) {
  return wire16(header + 4) == request.id && wire16(header + 6) == request.sequence;
}

// An error quotes the IP header of the packet it is about and at least 8 bytes after it.
bool quotes_request(const std::uint8_t* quoted, std::size_t size, const echo& request) {
  std::size_t header = std::size_t(quoted[0] & 15) * 4;
  if (size < k_ip_header || (quoted[0] >> 4) != 4 || header < k_ip_header ||
      size < header + k_echo_size) {
    return false;
  }
  return quoted[9] == IPPROTO_ICMP && wire32(quoted + 16) == request.destination &&
         quoted[header] == ICMP_ECHO && same_exchange(quoted + header, request);
}

// One ICMP message, header first, received from `sender`.
verdict classify(const std::uint8_t* icmp, std::size_t size, std::uint32_t sender,
                 const echo& request) {
  if (size < k_echo_size) {
    return verdict::other;
  }
  if (icmp[0] == ICMP_ECHOREPLY) {
    bool ours = icmp[1] == 0 && sender == request.destination && same_exchange(icmp, request);
    return ours ? verdict::reply : verdict::other;
  }
  if (is_error_type(icmp[0]) && quotes_request(icmp + 8, size - 8, request)) {
    return verdict::error;
  }
  return verdict::other;
}

// A raw socket sees every ICMP message the host receives, our own requests and other
// processes' replies included, with the IP header and an unchecked checksum.
verdict receive_raw(int fd, const echo& request) {
  std::array<std::uint8_t, 2048> packet;
  ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < ssize_t(k_ip_header) || std::size_t(n) > packet.size()) {
    return verdict::other;
  }
  std::size_t size = std::size_t(n);
  std::size_t header = std::size_t(packet[0] & 15) * 4;
  if (header < k_ip_header || size < header + k_echo_size ||
      checksum(packet.data() + header, size - header) != 0) {
    return verdict::other;
  }
  return classify(packet.data() + header, size - header, wire32(packet.data() + 12), request);
}

// A datagram socket gets only the echo replies that carry its identifier, without IP header.
verdict receive_datagram(int fd, const echo& request) {
  std::array<std::uint8_t, 1024> message;
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ssize_t n = ::recvfrom(fd, message.data(), message.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &size);
  if (n < ssize_t(k_echo_size)) {
    return verdict::other;
  }
  return classify(message.data(), std::size_t(n), from.sin_addr.s_addr, request);
}

// A datagram socket gets ICMP errors about its requests on the error queue: the quoted echo
// header as data, the request's destination as the address.
verdict receive_error(int fd, const echo& request) {
  std::array<std::uint8_t, 64> quoted;
  alignas(cmsghdr) char control[512];
  sockaddr_in target{};
  iovec data{quoted.data(), quoted.size()};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = sizeof target;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) {
    int pending;
    socklen_t size = sizeof pending;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);  // clears a bare socket error
    return verdict::other;
  }
  if (std::size_t(n) < k_echo_size || target.sin_addr.s_addr != request.destination ||
      !same_exchange(quoted.data(), request)) {
    return verdict::other;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      if (err.ee_origin == SO_EE_ORIGIN_ICMP && is_error_type(err.ee_type)) {
        return verdict::error;
      }
    }
  }
  return verdict::other;
}

// An unprivileged ICMP datagram socket when net.ipv4.ping_group_range admits us, else a raw
// one (root or CAP_NET_RAW).
unique_fd open_icmp(bool& raw) {
  unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  raw = !sock;
  if (raw) {
    return unique_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  }
  return sock;
}

// Binds to the source and picks the request's identity. The kernel sets the identifier of a
// datagram socket's requests itself (to the socket's port), so it is read back after binding.
std::optional<echo> prepare(int fd, bool raw, in_addr source, in_addr destination) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  std::uint32_t random = std::random_device{}();
  echo request{destination.s_addr, std::uint16_t(random >> 16), std::uint16_t(random), raw};
  if (raw) {
    icmp_filter filter{~(1u << ICMP_ECHOREPLY | 1u << ICMP_DEST_UNREACH | 1u << ICMP_TIME_EXCEEDED |
                         1u << ICMP_PARAMETERPROB)};
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return request;
  }
  int on = 1;
  socklen_t size = sizeof local;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::nullopt;
  }
  request.id = local.sin_port;
  return request;
}

bool send_echo(int fd, const echo& request) {
  std::array<std::uint8_t, k_echo_size> header{ICMP_ECHO, 0};
  std::memcpy(header.data() + 4, &request.id, 2);
  std::memcpy(header.data() + 6, &request.sequence, 2);
  std::uint16_t sum = htons(checksum(header.data(), header.size()));
  std::memcpy(header.data() + 2, &sum, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = request.destination;
  return ::sendto(fd, header.data(), header.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == ssize_t(header.size());
}

// Waits for our reply until the limit, passing over everything else that arrives.
std::int64_t await_reply(int fd, const echo& request, steady_clock::time_point start) {
  auto deadline = start + k_limit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return k_miss;
    }
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, int(left.count()));
    if (ready < 0 && errno != EINTR) {
      return k_miss;
    }
    verdict seen = verdict::other;
    if (ready > 0 && (watch.revents & POLLERR) != 0) {
      seen = receive_error(fd, request);
    } else if (ready > 0 && (watch.revents & POLLIN) != 0) {
      seen = request.raw ? receive_raw(fd, request) : receive_datagram(fd, request);
    }
    if (seen == verdict::reply) {
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
      return took.count();
    }
    if (seen == verdict::error) {
      return k_miss;
    }
  }
}

}  // namespace

std::int64_t ping(const std::string& source, const std::string& destination) {
  bool raw = false;
  unique_fd sock = open_icmp(raw);
  if (!sock) {
    return k_unavailable;
  }
  in_addr from{}, to{};
  if (inet_pton(AF_INET, source.c_str(), &from) != 1 ||
      inet_pton(AF_INET, destination.c_str(), &to) != 1) {
    return k_miss;
  }
  auto request = prepare(sock.get(), raw, from, to);
  if (!request) {
    return k_miss;
  }
  auto start = steady_clock::now();
  if (!send_echo(sock.get(), *request)) {
    return k_miss;
  }
  return await_reply(sock.get(), *request, start);
}

}  // namespace quorvel
