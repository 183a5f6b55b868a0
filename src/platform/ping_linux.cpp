#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// One message read from an ICMP socket: a whole IPv4 packet (raw socket), an ICMP message from
// `address` (datagram socket), or the quoted echo header of a request to `address` that an
// ICMP error reported (a datagram socket's error queue).
struct arrival {
  enum class kind { packet, message, failure, unusable } what = kind::unusable;
  std::span<const std::uint8_t> bytes;
  std::uint32_t address = 0;
};

// How `a` relates to `request`.
echo_match classify(const arrival& a, const echo& request) {
  switch (a.what) {
    case arrival::kind::packet: return match_packet(a.bytes, request);
    case arrival::kind::message: return match_message(a.bytes, a.address, request);
    case arrival::kind::failure:
      return a.address == request.destination && same_exchange(a.bytes, request)
                 ? echo_match::error
                 : echo_match::other;
    case arrival::kind::unusable: break;
  }
  return echo_match::other;
}

// Room for one message of any kind.
using inbox = std::array<std::uint8_t, 2048>;

// A raw socket sees every ICMP message the host receives, our own requests and other
// processes' replies included, with the IP header and an unchecked checksum. None when nothing
// waits; unusable when what came cannot be ours or a pending error was read instead.
std::optional<arrival> receive_raw(int fd, inbox& buffer) {
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? std::nullopt : std::optional(arrival{});
  }
  if (n < ssize_t(k_ip_header) || std::size_t(n) > buffer.size()) {
    return arrival{};
  }
  return arrival{arrival::kind::packet, std::span(buffer).first(std::size_t(n))};
}

// A datagram socket gets only the echo replies that carry its identifier, without IP header.
std::optional<arrival> receive_datagram(int fd, inbox& buffer) {
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? std::nullopt : std::optional(arrival{});
  }
  if (n < ssize_t(k_echo_size) || std::size_t(n) > buffer.size()) {
    return arrival{};
  }
  return arrival{arrival::kind::message, std::span(buffer).first(std::size_t(n)),
                 ntohl(from.sin_addr.s_addr)};
}

// A datagram socket gets ICMP errors about its requests on the error queue: the quoted echo
// header as data, the request's destination as the address.
std::optional<arrival> receive_error(int fd, inbox& buffer) {
  alignas(cmsghdr) char control[512];
  sockaddr_in target{};
  iovec data{buffer.data(), 64};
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
    return std::nullopt;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      if (err.ee_origin == SO_EE_ORIGIN_ICMP && is_icmp_error(err.ee_type)) {
        return arrival{arrival::kind::failure, std::span(buffer).first(std::size_t(n)),
                       ntohl(target.sin_addr.s_addr)};
      }
    }
  }
  return arrival{};
}

// The next message that waits on the socket, as `revents` from poll announces it.
std::optional<arrival> receive(int fd, bool raw, short revents, inbox& buffer) {
  if ((revents & POLLERR) != 0) {
    if (auto failure = receive_error(fd, buffer)) return failure;
  }
  if ((revents & POLLIN) == 0) {
    return std::nullopt;
  }
  return raw ? receive_raw(fd, buffer) : receive_datagram(fd, buffer);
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

bool send_echo(int fd, const echo& request, int flags = 0) {
  auto header = echo_request(request);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(request.destination);
  return ::sendto(fd, header.data(), header.size(), flags, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == ssize_t(header.size());
}

// Waits for our reply until the limit, passing over everything else that arrives.
std::int64_t await_reply(int fd, const probe& p, steady_clock::time_point start) {
  auto deadline = start + k_echo_limit;
  inbox buffer;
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
    auto got = ready > 0 ? receive(fd, p.raw, watch.revents, buffer) : std::nullopt;
    echo_match seen = got ? classify(*got, p.request) : echo_match::other;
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

namespace {

// Send errors that concern one destination or the moment, not the socket: an ICMP error about
// an earlier request is reported by the next send (which clears it), a route may be missing, a
// firewall may refuse, the system may be short of buffers.
// The errors an ICMP error about an earlier request turns into when the next send reports it.
bool reported_earlier(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN || error == EINTR;
}

bool socket_still_good(int error) {
  if (reported_earlier(error)) return true;
  switch (error) {
    case EAGAIN:
    case ENETDOWN:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EACCES: return true;
    default: return false;
  }
}

class linux_echoes final : public echo_service {
 public:
  linux_echoes(std::string source, report done)
      : shared_(std::make_shared<state>(std::move(source), std::move(done))) {}

  ~linux_echoes() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->wake_reader();
  }

  bool send(std::uint64_t tag, const std::string& destination) override {
    state& s = *shared_;
    if (!s.reader_started && !start_reader()) return false;
    in_addr to{};
    if (inet_pton(AF_INET, destination.c_str(), &to) != 1) {
      s.settle(tag, destination, k_miss);
      return true;
    }
    if (!s.sock) {
      if (std::int64_t failed = open(); failed != 0) {
        s.settle(tag, destination, failed);
        return true;
      }
    }
    echo request = s.request;
    request.destination = ntohl(to.s_addr);
    request.sequence = ++s.request.sequence;
    {
      // Listed before it goes out, so that a reply the reader sees at once finds it.
      std::lock_guard lock(s.mutex);
      s.waiting.push_back({tag, destination, request, steady_clock::now()});
    }
    int error = transmit(s.sock.get(), request);
    if (error == 0) return true;
    {
      std::lock_guard lock(s.mutex);
      std::erase_if(s.waiting, [&](const waiting_probe& w) { return w.tag == tag; });
      if (!socket_still_good(error)) s.retire();
    }
    s.settle(tag, destination, k_miss);
    return true;
  }

 private:
  struct waiting_probe {
    std::uint64_t tag;
    std::string destination;
    echo request;
    steady_clock::time_point start;
  };

  struct outcome {
    std::uint64_t tag;
    std::string destination;
    std::int64_t ms;
  };

  // Shared by the sending thread and the reader. The sender alone opens and retires sockets;
  // the reader alone closes retired ones, once its poll no longer holds them.
  struct state {
    state(std::string from, report to) : source(std::move(from)), done(std::move(to)) {}

    const std::string source;
    const report done;
    unique_fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool reader_started = false;  // the sender's alone
    echo request;                 // the sender's alone: identity, last sequence

    std::mutex mutex;  // guards what follows
    unique_fd sock;
    bool raw = false;
    std::vector<unique_fd> retired;
    std::vector<waiting_probe> waiting;
    std::vector<outcome> settled;  // known without a reply, for the reader to report
    bool closed = false;

    void wake_reader() {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    // With the mutex held.
    void retire() {
      retired.push_back(std::move(sock));
      sock.reset();
      wake_reader();
    }
    void settle(std::uint64_t tag, const std::string& destination, std::int64_t ms) {
      std::lock_guard lock(mutex);
      settled.push_back({tag, destination, ms});
      wake_reader();
    }
  };

  bool start_reader() {
    if (!shared_->wake) return false;
    try {
      std::thread([s = shared_] { run_reader(*s); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    shared_->reader_started = true;
    return true;
  }

  // Opens and prepares the socket: 0, or the outcome of the probe that found none.
  std::int64_t open() {
    state& s = *shared_;
    bool raw = false, refused = false;
    unique_fd fresh = open_icmp(raw, refused);
    if (!fresh) return refused ? k_refused : k_unavailable;
    in_addr from{};
    if (inet_pton(AF_INET, s.source.c_str(), &from) != 1) return k_miss;
    auto p = prepare(fresh.get(), raw, from, in_addr{});
    if (!p) return k_miss;
    s.request = p->request;
    std::lock_guard lock(s.mutex);
    s.sock = std::move(fresh);
    s.raw = raw;
    s.wake_reader();  // to watch the new socket
    return 0;
  }

  // Sends `request` without waiting (the caller is the loop): 0, or the error. An ICMP error
  // about an earlier request is reported by this send instead of the request going out; the
  // send is then tried once more.
  static int transmit(int fd, const echo& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      if (send_echo(fd, request, MSG_DONTWAIT)) return 0;
      if (!reported_earlier(errno)) break;
    }
    return errno == 0 ? EIO : errno;
  }

  // The reader: waits for the socket, the wake-up and the earliest limit, and reports.
  static void run_reader(state& s) {
    inbox buffer;
    std::vector<outcome> out;
    for (;;) {
      pollfd watch[2] = {{s.wake.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      bool raw = false;
      auto until = steady_clock::now() + k_echo_limit;
      {
        std::lock_guard lock(s.mutex);
        if (s.closed) return;
        s.retired.clear();
        // Moved, not swapped, so that each side keeps its room and a wake-up allocates nothing.
        std::move(s.settled.begin(), s.settled.end(), std::back_inserter(out));
        s.settled.clear();
        watch[1].fd = s.sock.get();
        raw = s.raw;
        // A probe sent while this thread sleeps has its limit after this wake-up.
        for (const auto& w : s.waiting)
          until = std::min(until, w.start + k_echo_limit);
      }
      report(s, out);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
      int ready =
          ::poll(watch, watch[1].fd < 0 ? 1 : 2, int(std::max<std::int64_t>(0, left.count())));
      if (ready > 0 && (watch[0].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(s.wake.get(), &count, sizeof count);
      }
      if (ready > 0 && watch[1].revents != 0)
        take_replies(s, watch[1].fd, raw, watch[1].revents, buffer, out);
      expire(s, out);
      report(s, out);
    }
  }

  static void report(state& s, std::vector<outcome>& out) {
    for (auto& o : out)
      s.done(o.tag, std::move(o.destination), o.ms);
    out.clear();
  }

  // Reads what waits on the socket and settles the probes it answers.
  static void take_replies(state& s, int fd, bool raw, short revents, inbox& buffer,
                           std::vector<outcome>& out) {
    for (int i = 0; i < 64; ++i) {
      auto got = receive(fd, raw, revents, buffer);
      if (!got) return;
      auto now = steady_clock::now();
      std::lock_guard lock(s.mutex);
      for (auto w = s.waiting.begin(); w != s.waiting.end(); ++w) {
        echo_match seen = classify(*got, w->request);
        if (seen == echo_match::other) continue;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->start);
        out.push_back(
            {w->tag, std::move(w->destination), seen == echo_match::reply ? took.count() : k_miss});
        s.waiting.erase(w);
        break;
      }
      revents = raw ? POLLIN : POLLIN | POLLERR;
    }
  }

  // Settles the probes whose limit has passed as misses.
  static void expire(state& s, std::vector<outcome>& out) {
    auto now = steady_clock::now();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.waiting, [&](waiting_probe& w) {
      if (now < w.start + k_echo_limit) return false;
      out.push_back({w.tag, std::move(w.destination), k_miss});
      return true;
    });
  }

  std::shared_ptr<state> shared_;
};

}  // namespace

std::unique_ptr<echo_service> open_echo_service(std::string source, echo_service::report done) {
  return std::make_unique<linux_echoes>(std::move(source), std::move(done));
}

}  // namespace quorvel
