// The Linux network platform files: reverse lookups, ICMP probes, and (inside the namespaces of
// tests/e2e/network_netns.py) adapters, neighbours, probes and names of real hosts.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "core/icmp.hpp"
#include "core/network.hpp"
#include "platform/adapters.hpp"
#include "platform/ping.hpp"
#include "services/discovery.hpp"
#include "support/network_helpers.hpp"

namespace quorvel {
namespace {

using test::net;
using test::peer_map;
using test::since;

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- reverse lookups and probes on loopback ---

TEST(resolve, names_loopback_from_the_hosts_file) {
  EXPECT_EQ(resolve("127.0.0.1"), "localhost");
  EXPECT_EQ(resolve("not an address"), "");
}

// Why this process may open no ICMP socket at all (empty when it may open one): the probe
// cannot work here, which is the machine's setting and not a fault of the probe.
std::string icmp_refused() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return "";
    }
  }
  std::ifstream file("/proc/sys/net/ipv4/ping_group_range");
  std::string low, high;
  file >> low >> high;
  return "this user may open no ICMP socket (not root, no cap_net_raw, and gid " +
         std::to_string(getgid()) + " outside net.ipv4.ping_group_range \"" + low + " " + high +
         "\")";
}

TEST(ping, loopback_answers) {
  if (std::string why = icmp_refused(); !why.empty()) GTEST_SKIP() << why;
  auto start = steady_clock::now();
  std::int64_t ms = ping("127.0.0.1", "127.0.0.1");
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, since(start).count());
}

size_t open_descriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator()));
}

TEST(pinger, keeps_one_socket_for_many_probes) {
  if (std::string why = icmp_refused(); !why.empty()) GTEST_SKIP() << why;
  pinger echoes("127.0.0.1");
  size_t before = open_descriptors();
  // Two destinations in turn: each reply must be told from the previous probe's.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(echoes.ping(i % 2 ? "127.0.0.1" : "127.0.0.2"), 0);
  }
  EXPECT_LE(open_descriptors(), before + 1) << "one socket, kept";
  EXPECT_EQ(echoes.ping("not an address"), -1);
  EXPECT_GE(echoes.ping("127.0.0.1"), 0) << "a bad address leaves the socket usable";
  pinger elsewhere("10.77.200.1");  // binding fails before anything is sent
  EXPECT_EQ(elsewhere.ping("127.0.0.1"), -1);
  EXPECT_EQ(elsewhere.ping("127.0.0.1"), -1);
}

// What an echo service reported, with when each outcome came.
class reports {
 public:
  echo_service::report sink() {
    return [this](std::uint64_t tag, std::string destination, std::int64_t ms) {
      std::lock_guard lock(mutex_);
      got_.push_back({tag, std::move(destination), ms, steady_clock::now()});
      arrived_.notify_all();
    };
  }
  struct outcome {
    std::uint64_t tag;
    std::string destination;
    std::int64_t ms;
    steady_clock::time_point at;
  };
  /// Waits up to `limit` for `count` outcomes; all of them so far.
  std::vector<outcome> wait_for(std::size_t count, milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<outcome> got_;
};

TEST(echo_service, reports_each_probe_once_with_its_tag) {
  if (std::string why = icmp_refused(); !why.empty()) GTEST_SKIP() << why;
  reports seen;
  auto echoes = open_echo_service("127.0.0.1", seen.sink());
  ASSERT_TRUE(echoes);
  std::map<std::uint64_t, std::string> sent;
  for (std::uint64_t tag = 1; tag <= 40; ++tag) {
    sent[tag] = "127.0." + std::to_string(tag % 3) + "." + std::to_string(tag);
    if (tag == 20) sent[tag] = "not an address";
    ASSERT_TRUE(echoes->send(tag, sent[tag]));
  }
  auto got = seen.wait_for(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (const auto& o : got) {
    SCOPED_TRACE(o.destination);
    ASSERT_EQ(sent.count(o.tag), 1u) << "reported once";
    EXPECT_EQ(o.destination, sent[o.tag]);
    EXPECT_EQ(o.ms >= 0, o.tag != 20) << o.ms;
    sent.erase(o.tag);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.wait_for(0, 0ms).size(), got.size()) << "nothing reported twice";
}

TEST(echo_service, a_source_that_is_not_local_misses_every_time) {
  if (std::string why = icmp_refused(); !why.empty()) GTEST_SKIP() << why;
  reports seen;
  auto echoes = open_echo_service("10.77.200.1", seen.sink());  // binding fails
  ASSERT_TRUE(echoes->send(1, "127.0.0.1"));
  ASSERT_TRUE(echoes->send(2, "127.0.0.1"));
  auto got = seen.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& o : got)
    EXPECT_EQ(o.ms, k_miss);
}

TEST(ping, a_source_that_is_not_local_is_a_miss) {
  if (std::string why = icmp_refused(); !why.empty()) GTEST_SKIP() << why;
  // Binding fails before anything is sent.
  EXPECT_EQ(ping("10.77.200.1", "127.0.0.1"), -1);
  EXPECT_EQ(ping("127.0.0.1", "not an address"), -1);
}

// Capabilities belong to threads, so one thread can lose CAP_NET_RAW on its own.
bool drop_raw_sockets() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  data[0].effective &= ~(1u << CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

// Both sockets refused for lack of permission: the distinct outcome that start-up turns into
// advice, still no probe at all.
TEST(ping, no_icmp_socket_is_unavailable) {
  auto outcome = std::async(std::launch::async, []() -> std::optional<std::int64_t> {
    if (!drop_raw_sockets()) {
      return std::nullopt;
    }
    int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe >= 0) {
      ::close(probe);
      return std::nullopt;  // ping_group_range admits us: a probe is always possible
    }
    return ping("127.0.0.1", "127.0.0.1");
  });
  auto ms = outcome.get();
  if (!ms) {
    GTEST_SKIP() << "unprivileged ICMP sockets are allowed here";
  }
  EXPECT_EQ(*ms, k_refused);
  EXPECT_TRUE(unavailable(*ms));
}

// --- inside the namespaces of tests/e2e/network_netns.py ---

// The layout that script builds: this namespace has eth0 (10.77.0.1/24 and 10.77.1.1/24 as
// eth0:1, default route from 10.77.1.1) to a hosts namespace answering on 10.77.0.2-5, which
// reports 10.77.9.0/24 unreachable; and eth1 (192.168.50.1/24) without a carrier. The hosts
// file names 10.77.0.2 "camera.stage." and the name server 10.77.0.200 does not exist.
class network_hosts : public testing::Test {
 protected:
  void SetUp() override {
    // Both marks, so that these probes never leave for a real network by mistake.
    std::ifstream mac("/sys/class/net/eth0/address");
    std::string address;
    if (std::getenv("QUORVEL_NETNS") == nullptr || !(mac >> address) ||
        address != "02:00:00:00:0a:01") {
      GTEST_SKIP() << "runs inside the network_netns test (tests/e2e/network_netns.py)";
    }
  }
  static constexpr char k_self[] = "10.77.0.1";
};

TEST_F(network_hosts, lists_the_adapter_and_prefers_the_default_route) {
  network first = net("10.77.0.1", "10.77.0.0/24");
  first.MAC = "02:00:00:00:0a:01";
  first.Index = if_nametoindex("eth0");
  network second = first;
  second.IP = "10.77.1.1";
  second.Range = *parse_prefix("10.77.1.0/24");
  auto list = networks();
  EXPECT_EQ(list, (std::vector<network>{first, second}));
  EXPECT_EQ(route_address(), "10.77.1.1");
  EXPECT_EQ(choose(list, ""), second);
  EXPECT_EQ(choose(list, "eth0"), first);
  EXPECT_FALSE(choose(list, "eth1"));
}

TEST_F(network_hosts, reads_the_neighbours_of_the_adapter) {
  const char* live[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  peer_map expected;
  for (const char* host : live) {
    ASSERT_GE(ping(k_self, host), 0) << host;
    expected[host] = "02:00:00:00:0b:01";
  }
  ASSERT_EQ(ping(k_self, "10.77.0.100"), -1);  // leaves an incomplete entry
  scan found = neighbors(net(k_self, "10.77.0.0/24"));
  EXPECT_EQ(found.peers, expected);
  EXPECT_EQ(found.warning, "");
  EXPECT_EQ(neighbors(net("192.168.50.1", "192.168.50.0/24", "eth1")).warning, "");
}

TEST_F(network_hosts, probes_hosts_from_the_source_address) {
  struct {
    const char* source;
    const char* destination;
    bool reply;
    milliseconds at_least, below;
  } cases[] = {
      {k_self, "10.77.0.2", true, 0ms, 300ms},
      {"127.0.0.1", "127.0.0.1", true, 0ms, 300ms},
      {k_self, "10.77.0.100", false, 880ms, 1200ms},
      // The hosts have no route back to 10.77.1.1: the request left from the given source.
      {"10.77.1.1", "10.77.0.2", false, 880ms, 1200ms},
      // Destination unreachable ends the wait at once.
      {k_self, "10.77.9.1", false, 0ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    auto start = steady_clock::now();
    std::int64_t ms = ping(c.source, c.destination);
    auto took = since(start);
    EXPECT_EQ(ms >= 0, c.reply) << ms;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(network_hosts, concurrent_probes_do_not_wait_for_each_other) {
  const char* hosts[] = {"10.77.0.2", "10.77.0.101", "10.77.0.3", "10.77.0.102",
                         "10.77.0.4", "10.77.0.103", "10.77.0.5", "10.77.0.104"};
  auto start = steady_clock::now();
  std::vector<std::future<std::int64_t>> probes;
  for (const char* host : hosts) {
    probes.push_back(std::async(std::launch::async, [host] { return ping(k_self, host); }));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    std::int64_t ms = probes[i].get();
    EXPECT_EQ(ms >= 0, i % 2 == 0) << ms;
  }
  EXPECT_LT(since(start), 1300ms);
}

// Echo requests from a socket of their own, as another program on this host would send them.
void send_foreign_echoes(const char* destination, int count) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0) << "a raw socket for the other traffic";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, destination, &to.sin_addr), 1);
  for (int i = 0; i < count; ++i) {
    auto request = echo_request({0, 0x4242, std::uint16_t(i)});
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // within the link's backlog
  }
  std::this_thread::sleep_for(200ms);  // every reply is in
  ::close(fd);
}

TEST_F(network_hosts, kept_sockets_hold_no_replies_of_other_programs) {
  const char* hosts[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  std::vector<std::unique_ptr<pinger>> workers;
  for (int i = 0; i < 8; ++i) {
    workers.push_back(std::make_unique<pinger>(k_self));
    ASSERT_GE(workers.back()->ping(hosts[i % 4]), 0) << "the first probe opens the socket";
  }
  // Many times what a socket's receive buffer holds, answered to this host's address.
  send_foreign_echoes(hosts[0], 3000);
  std::vector<std::future<std::int64_t>> probes;
  for (int i = 0; i < 8; ++i) {
    probes.push_back(
        std::async(std::launch::async, [&, i] { return workers[i]->ping(hosts[i % 4]); }));
  }
  for (auto& probe : probes)
    EXPECT_GE(probe.get(), 0);
}

// Sends every destination at once on `echoes` and checks each outcome against `cases`.
struct echo_case {
  const char* destination;
  bool reply;
  milliseconds at_least, below;  // after the first request went out
};

void check_round(echo_service& echoes, reports& seen, std::span<const echo_case> cases) {
  std::size_t before = seen.wait_for(0, 0ms).size();
  auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(echoes.send(i, cases[i].destination));
  auto got = seen.wait_for(before + cases.size());
  ASSERT_EQ(got.size(), before + cases.size());
  for (auto o = got.begin() + std::ptrdiff_t(before); o != got.end(); ++o) {
    const auto& c = cases[o->tag];
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(o->destination, c.destination);
    EXPECT_EQ(o->ms >= 0, c.reply) << o->ms;
    EXPECT_GE(o->at - start, c.at_least);
    EXPECT_LT(o->at - start, c.below);
  }
}

TEST_F(network_hosts, one_echo_service_waits_for_many_hosts_at_once) {
  const echo_case mixed[] = {
      {"10.77.0.2", true, 0ms, 300ms},       {"10.77.0.100", false, 880ms, 1300ms},
      {"10.77.9.1", false, 0ms, 500ms},  // destination unreachable ends the wait at once
      {"10.77.0.3", true, 0ms, 300ms},   // right after that error, on the same socket
      {"10.77.0.101", false, 880ms, 1300ms}, {"10.77.9.2", false, 0ms, 500ms},
      {"10.77.0.4", true, 0ms, 300ms},       {"10.77.0.5", true, 0ms, 300ms},
  };
  const echo_case answering[] = {
      {"10.77.0.2", true, 0ms, 300ms}, {"10.77.0.3", true, 0ms, 300ms},
      {"10.77.0.4", true, 0ms, 300ms}, {"10.77.0.5", true, 0ms, 300ms},
      {"10.77.0.2", true, 0ms, 300ms}, {"10.77.0.3", true, 0ms, 300ms},
  };
  reports seen;
  auto echoes = open_echo_service(k_self, seen.sink());
  {
    SCOPED_TRACE("first round, which opens the socket");
    check_round(*echoes, seen, mixed);
  }
  // Beside another program's echoes: many times what a socket's receive buffer holds, answered
  // to this host's address.
  SCOPED_TRACE("beside other traffic");
  std::thread other([] { send_foreign_echoes("10.77.0.2", 3000); });
  std::this_thread::sleep_for(20ms);
  check_round(*echoes, seen, answering);
  other.join();
}

TEST_F(network_hosts, resolves_through_the_hosts_file_within_the_limit) {
  EXPECT_EQ(resolve("10.77.0.2"), "camera.stage");
  auto start = steady_clock::now();
  EXPECT_EQ(resolve("10.77.0.3", 300ms), "");  // asks the name server that is not there
  // The call is not left running: it returns when the resolver gives up (timeout:5 in the
  // namespace's resolv.conf), and the limit only keeps a late answer from being used.
  EXPECT_GE(since(start), 300ms);
  EXPECT_LT(since(start), 7s);
}

}  // namespace
}  // namespace quorvel
