#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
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

#include "core/icmp.hpp"
#include "platform/ping.hpp"
#include "platform/posix.hpp"

namespace quorvel {

namespace {

using std::chrono::steady_clock;

constexpr std::size_t k_ip_header = 20;

// A request and the kind of socket it goes out on.
struct probe {
  echo request;
  bool raw = false;
};

// A raw socket sees every ICMP message the host receives, our own requests and other
// processes' replies included, with the IP header and an unchecked checksum.
echo_match receive_raw(int fd, const echo& request) {
  std::array<std::uint8_t, 2048> packet;
  ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < ssize_t(k_ip_header) || std::size_t(n) > packet.size()) {
    return echo_match::other;
  }
  return match_packet(std::span(packet).first(std::size_t(n)), request);
}

// A datagram socket gets only the echo replies that carry its identifier, without IP header.
echo_match receive_datagram(int fd, const echo& request) {
  std::array<std::uint8_t, 1024> message;
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ssize_t n = ::recvfrom(fd, message.data(), message.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &size);
  if (n < ssize_t(k_echo_size)) {
    return echo_match::other;
  }
  return match_message(std::span(message).first(std::size_t(n)), ntohl(from.sin_addr.s_addr),
                       request);
}

// A datagram socket gets ICMP errors about its requests on the error queue: the quoted echo
// header as data, the request's destination as the address.
echo_match receive_error(int fd, const echo& request) {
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
    return echo_match::other;
  }
  if (ntohl(target.sin_addr.s_addr) != request.destination ||
      !same_exchange(std::span(quoted).first(std::size_t(n)), request)) {
    return echo_match::other;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      if (err.ee_origin == SO_EE_ORIGIN_ICMP && is_icmp_error(err.ee_type)) {
        return echo_match::error;
      }
    }
  }
  return echo_match::other;
}

// The errors of a socket this process may not open, as opposed to one the system cannot give
// (out of descriptors or memory, no IPv4).
bool not_permitted(int error) {
  return error == EACCES || error == EPERM;
}

// An unprivileged ICMP datagram socket when net.ipv4.ping_group_range admits us, else a raw
// one (root or CAP_NET_RAW). Without a socket, `refused` tells whether both were refused for
// lack of permission.
unique_fd open_icmp(bool& raw, bool& refused) {
  unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  raw = !sock;
  refused = false;
  if (!raw) {
    return sock;
  }
  bool datagram_refused = not_permitted(errno);
  sock = unique_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  refused = !sock && datagram_refused && not_permitted(errno);
  return sock;
}

// A socket filter that lets through only the echo replies with identifier `id` and the errors
// that quote a request with it. The packet starts with the IP header; X holds its length.
std::array<sock_filter, 17> own_messages(std::uint16_t id) {
  constexpr std::uint16_t ld_b = BPF_LD | BPF_B | BPF_IND, ld_h = BPF_LD | BPF_H | BPF_IND;
  constexpr std::uint16_t is = BPF_JMP | BPF_JEQ | BPF_K;
  return {{
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),   // 0: X = the IP header's length
      BPF_STMT(ld_b, 0),                        // 1: A = the ICMP type
      BPF_JUMP(is, ICMP_ECHOREPLY, 3, 0),       // 2: -> 6
      BPF_JUMP(is, ICMP_DEST_UNREACH, 4, 0),    // 3: -> 8
      BPF_JUMP(is, ICMP_TIME_EXCEEDED, 3, 0),   // 4: -> 8
      BPF_JUMP(is, ICMP_PARAMETERPROB, 2, 10),  // 5: -> 8, else drop
      BPF_STMT(ld_h, 4),                        // 6: the reply's identifier
      BPF_JUMP(is, id, 7, 8),                   // 7: keep or drop
      BPF_STMT(ld_b, 8),                        // 8: the quoted IP header's first byte
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f), BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),  // 11: both headers' lengths
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(ld_h, k_echo_size + 4),    // 13: the quoted request's identifier
      BPF_JUMP(is, id, 0, 1),             // 14: keep or drop
      BPF_STMT(BPF_RET | BPF_K, 0xffff),  // 15: keep
      BPF_STMT(BPF_RET | BPF_K, 0),       // 16: drop
  }};
}

// Reads away whatever waits on the socket.
void drain(int fd) {
  std::array<std::uint8_t, 64> discard;
  for (int i = 0; i < 256 && ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT) >= 0; ++i) {
  }
}

// A raw socket is offered a copy of every ICMP message to this host: other processes' echo
// replies fill its receive buffer between our probes, and our own replies are then dropped. The
// filter keeps only our own messages; what was queued before it was attached is read away.
bool keep_own(int fd, std::uint16_t id) {
  icmp_filter types{~(1u << ICMP_ECHOREPLY | 1u << ICMP_DEST_UNREACH | 1u << ICMP_TIME_EXCEEDED |
                      1u << ICMP_PARAMETERPROB)};
  auto program = own_messages(id);
  sock_fprog filter{std::uint16_t(program.size()), program.data()};
  if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return false;
  }
  drain(fd);
  return true;
}

// Binds to the source and picks the request's identity. The kernel sets the identifier of a
// datagram socket's requests itself (to the socket's port), so it is read back after binding.
std::optional<probe> prepare(int fd, bool raw, in_addr source, in_addr destination) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  std::uint32_t random = std::random_device{}();
  probe p{{ntohl(destination.s_addr), std::uint16_t(random >> 16), std::uint16_t(random)}, raw};
  if (raw) {
    return keep_own(fd, p.request.id) ? std::optional(p) : std::nullopt;
  }
  int on = 1;
  socklen_t size = sizeof local;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::nullopt;
  }
  p.request.id = ntohs(local.sin_port);
  return p;
}

bool send_echo(int fd, const echo& request) {
  auto header = echo_request(request);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(request.destination);
  return ::sendto(fd, header.data(), header.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == ssize_t(header.size());
}

// Waits for our reply until the limit, passing over everything else that arrives.
std::int64_t await_reply(int fd, const probe& p, steady_clock::time_point start) {
  auto deadline = start + k_echo_limit;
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
    echo_match seen = echo_match::other;
    if (ready > 0 && (watch.revents & POLLERR) != 0) {
      seen = receive_error(fd, p.request);
    } else if (ready > 0 && (watch.revents & POLLIN) != 0) {
      seen = p.raw ? receive_raw(fd, p.request) : receive_datagram(fd, p.request);
    }
    if (seen == echo_match::reply) {
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
      return took.count();
    }
    if (seen == echo_match::error) {
      return k_miss;
    }
  }
}

}  // namespace

std::int64_t ping(const std::string& source, const std::string& destination) {
  return pinger(source).ping(destination);
}

struct pinger::state {
  unique_fd sock;
  bool raw = false;
  echo request;  // the identity of the socket's requests; `sequence` counts them
};

pinger::pinger(std::string source) : source_(std::move(source)) {}

pinger::~pinger() = default;

std::int64_t pinger::ping(const std::string& destination) {
  unique_fd fresh;
  bool raw = false;
  if (!state_) {
    bool refused = false;
    fresh = open_icmp(raw, refused);
    if (!fresh) {
      return refused ? k_refused : k_unavailable;
    }
  }
  in_addr from{}, to{};
  if (inet_pton(AF_INET, source_.c_str(), &from) != 1 ||
      inet_pton(AF_INET, destination.c_str(), &to) != 1) {
    return k_miss;
  }
  if (!state_) {
    auto p = prepare(fresh.get(), raw, from, to);
    if (!p) {
      return k_miss;
    }
    state_ = std::make_unique<state>(state{std::move(fresh), raw, p->request});
  }
  probe p{state_->request, state_->raw};
  p.request.destination = ntohl(to.s_addr);
  p.request.sequence = ++state_->request.sequence;
  drain(state_->sock.get());  // late replies to earlier probes
  auto start = steady_clock::now();
  if (!send_echo(state_->sock.get(), p.request)) {
    state_.reset();
    return k_miss;
  }
  return await_reply(state_->sock.get(), p, start);
}

}  // namespace quorvel
