#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "files.hpp"
#include "network.hpp"

extern char** environ;

namespace quorvel {

namespace {

using std::chrono::steady_clock;

// --- adapters ---

// Linux reports an IPv4 address carrying a label ("eth0:1") under that label; the interface
// itself is the part before the colon, which interface names cannot contain.
std::string interface_name(const char* reported) {
  std::string name(reported);
  return name.substr(0, name.find(':'));
}

interface_info& entry(std::vector<interface_info>& list, const std::string& name) {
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

std::vector<interface_info> read_interfaces() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return {};
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, freeifaddrs);
  std::vector<interface_info> list;
  for (const ifaddrs* p = first; p != nullptr; p = p->ifa_next) {
    interface_info& info = entry(list, interface_name(p->ifa_name));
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

// --- processes ---

// Standard input and error from /dev/null, standard output into `out`; a process group of its
// own so that the limit can stop everything it started; default signal handling.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int remaining_ms(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Reads `fd` into `out` until end of file (true) or the deadline (false).
bool read_until(int fd, steady_clock::time_point deadline, std::string& out) {
  char buffer[4096];
  while (true) {
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return true;
    }
    out.append(buffer, std::size_t(n));
  }
}

// What is in the pipe now, without waiting for writers that may never close it (or never stop).
void drain(int fd, std::string& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) {
    return;
  }
  std::size_t start = out.size();
  out.resize(start + std::size_t(available));
  ssize_t n = ::read(fd, out.data() + start, std::size_t(available));
  out.resize(start + std::size_t(n > 0 ? n : 0));
}

// True when the child has ended (and is reaped) by the deadline.
bool reaped_by(pid_t pid, steady_clock::time_point deadline) {
  while (true) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return true;
    }
    if (steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// --- reverse lookups ---

// Shared by a lookup and its helper thread, which may outlive the caller's wait.
struct lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::string name;
};

std::string reverse_name(const sockaddr_in& address) {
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

}  // namespace

std::vector<network> networks() {
  return eligible(read_interfaces());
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

std::string command(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {};
  }
  unique_fd reader(ends[0]);
  pid_t pid;
  {
    unique_fd writer(ends[1]);
    pid = spawn(program, args, writer.get());
  }
  if (pid < 0) {
    return {};
  }
  std::string out;
  if (!read_until(reader.get(), deadline, out) || !reaped_by(pid, deadline)) {
    kill_and_reap(pid);
    drain(reader.get(), out);
  }
  return out;
}

std::string resolve(const std::string& ip, std::chrono::milliseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    return {};
  }
  auto state = std::make_shared<lookup>();
  try {
    std::thread([state, address] {
      std::string name = reverse_name(address);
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
