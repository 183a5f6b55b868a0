#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config.hpp"
#include "exporter.hpp"
#include "metrics_page.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const moment k_start{wall_time(std::chrono::seconds(1'700'000'000)), steady_time(1000s)};

// The lines of a page that start with `prefix`.
std::vector<std::string> lines(const std::string& page, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The sample lines of one metric (its name followed by a label set or a space).
std::vector<std::string> series(const std::string& page, const std::string& name) {
  auto a = lines(page, name + "{");
  auto b = lines(page, name + " ");
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

monitor network_of(std::initializer_list<const char*> ips) {
  monitor m;
  m.demo = true;  // nothing is written anywhere
  m.net =
      network{"10.1.2.1", "eth0", "Ethernet", "02:00:00:00:00:01", *parse_prefix("10.1.2.0/24"), 2};
  for (const char* ip : ips)
    m.add(ip, "00:1b:63:00:00:05", k_start);
  m.events.clear();
  return m;
}

TEST(page, empty_monitor) {
  monitor m;
  std::string page = render(take_snapshot(m), k_start.steady);
  std::string program = std::string(
                            "# HELP quorvel_build_info Version and source revision of the "
                            "program.\n"
                            "# TYPE quorvel_build_info gauge\n"
                            "quorvel_build_info{version=\"") +
                        config::version + "\",revision=\"" + config::revision +
                        "\"} 1\n"
                        "# HELP quorvel_adapter_info The monitored adapter: name, address and "
                        "range.\n"
                        "# TYPE quorvel_adapter_info gauge\n"
                        "quorvel_adapter_info{name=\"\",address=\"\",range=\"\"} 1\n"
                        "# HELP quorvel_checks_paused 1 while checks are paused because the "
                        "adapter changed or went away.\n"
                        "# TYPE quorvel_checks_paused gauge\n"
                        "quorvel_checks_paused 0\n"
                        "# HELP quorvel_devices Devices by health word.\n"
                        "# TYPE quorvel_devices gauge\n"
                        "quorvel_devices{health=\"OK\"} 0\n"
                        "quorvel_devices{health=\"Slow\"} 0\n"
                        "quorvel_devices{health=\"Loss\"} 0\n"
                        "quorvel_devices{health=\"Down\"} 0\n"
                        "quorvel_devices{health=\"Silent\"} 0\n"
                        "quorvel_devices{health=\"Error\"} 0\n"
                        "quorvel_devices{health=\"Waiting\"} 0\n";
  ASSERT_TRUE(page.starts_with(program)) << page;
  // Every device family is still described, with no samples.
  std::string rest = page.substr(program.size());
  EXPECT_EQ(lines(rest, "quorvel_").size(), 0u) << rest;
  EXPECT_EQ(lines(rest, "# TYPE ").size(), 10u) << rest;
  EXPECT_EQ(lines(rest, "# HELP ").size(), 10u) << rest;
}

TEST(page, health_state_set_and_counts_by_word) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14"});
  auto& a = m.Devices["10.1.2.11"];
  a.record(12, k_start.steady);
  auto& b = m.Devices["10.1.2.12"];
  b.record(12, k_start.steady);
  for (int i = 0; i < 3; ++i)
    b.record(-1, k_start.steady);
  m.Devices["10.1.2.13"].record(-1, k_start.steady);
  std::string page = render(take_snapshot(m), k_start.steady);
  struct {
    const char* ip;
    const char* word;
  } cases[] = {{"10.1.2.11", "OK"},
               {"10.1.2.12", "Down"},
               {"10.1.2.13", "Silent"},
               {"10.1.2.14", "Waiting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::vector<std::string> expected;
    for (std::string_view w : k_health_words)
      expected.push_back("quorvel_device_health{ip=\"" + std::string(c.ip) + "\",health=\"" +
                         std::string(w) + "\"} " + (w == c.word ? "1" : "0"));
    EXPECT_EQ(lines(page, "quorvel_device_health{ip=\"" + std::string(c.ip) + "\""), expected);
  }
  EXPECT_EQ(series(page, "quorvel_devices"),
            (std::vector<std::string>{
                "quorvel_devices{health=\"OK\"} 1", "quorvel_devices{health=\"Slow\"} 0",
                "quorvel_devices{health=\"Loss\"} 0", "quorvel_devices{health=\"Down\"} 1",
                "quorvel_devices{health=\"Silent\"} 1", "quorvel_devices{health=\"Error\"} 0",
                "quorvel_devices{health=\"Waiting\"} 1"}));
  // Paused checks set every word to Waiting and raise the flag.
  m.offline = true;
  for (auto& [ip, d] : m.Devices)
    d.status = health::waiting;
  page = render(take_snapshot(m), k_start.steady);
  EXPECT_EQ(series(page, "quorvel_checks_paused"),
            std::vector<std::string>{"quorvel_checks_paused 1"});
  EXPECT_EQ(lines(page, "quorvel_devices{health=\"Waiting\"}"),
            std::vector<std::string>{"quorvel_devices{health=\"Waiting\"} 4"});
}

TEST(page, label_values_are_escaped) {
  struct {
    const char* name;
    std::string raw;
    std::string shown;
  } cases[] = {
      {"plain", "camera-01", "camera-01"},
      {"quotes", "say \"hi\"", "say \\\"hi\\\""},
      {"backslashes", "C:\\share\\", "C:\\\\share\\\\"},
      {"line breaks", "two\nlines\n", "two\\nlines\\n"},
      // Other control characters are legal in label values and pass unchanged.
      {"tab and return", "a\tb\rc", "a\tb\rc"},
      {"non-ASCII", "Bühne Süd – 日本", "Bühne Süd – 日本"},
      {"invalid UTF-8", "x\xff\xc3y", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"everything", "\\\"\n\xc3\xa9", "\\\\\\\"\\n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor m = network_of({"10.1.2.11"});
    m.Devices["10.1.2.11"].Name = c.raw;
    m.net.Name = c.raw;
    std::string page = render(take_snapshot(m), k_start.steady);
    EXPECT_EQ(series(page, "quorvel_device_info"),
              std::vector<std::string>{"quorvel_device_info{ip=\"10.1.2.11\",name=\"" + c.shown +
                                       "\",mac=\"00:1b:63:00:00:05\",manufacturer=\"Apple, "
                                       "Inc.\",link=\"Unknown\"} 1"});
    EXPECT_EQ(series(page, "quorvel_adapter_info"),
              std::vector<std::string>{"quorvel_adapter_info{name=\"" + c.shown +
                                       "\",address=\"10.1.2.1\",range=\"10.1.2.0/24\"} 1"});
  }
}

TEST(page, device_values_follow_the_screen) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14"});
  // .11: 7 replies and one miss in the window, newest reply 12 ms, favourite.
  auto& a = m.Devices["10.1.2.11"];
  for (std::int64_t ms : {5, 5, -1, 5, 5, 5, 5, 12})
    a.record(ms, k_start.steady - 90s);
  a.Star = true;
  // .12: the newest probe missed; VIP.
  auto& b = m.Devices["10.1.2.12"];
  b.record(250, k_start.steady);
  b.record(-1, k_start.steady);
  b.VIP = true;
  // .13: never answered: the screen shows "-" for round trip and loss.
  m.Devices["10.1.2.13"].record(-1, k_start.steady);
  m.Devices["10.1.2.14"].MAC.clear();
  m.accept({"10.1.2.11", a.serial, 7, "", false}, k_start);
  m.accept({"10.1.2.12", b.serial, -1, "", false}, k_start);
  std::string page = render(take_snapshot(m), k_start.steady + 1500ms);
  EXPECT_EQ(series(page, "quorvel_device_round_trip_seconds"),
            std::vector<std::string>{"quorvel_device_round_trip_seconds{ip=\"10.1.2.11\"} 0.007"});
  EXPECT_EQ(
      series(page, "quorvel_device_loss_ratio"),
      (std::vector<std::string>{"quorvel_device_loss_ratio{ip=\"10.1.2.11\"} 0.1111111111111111",
                                "quorvel_device_loss_ratio{ip=\"10.1.2.12\"} 0.6666666666666666"}));
  EXPECT_EQ(series(page, "quorvel_device_clean_seconds"),
            std::vector<std::string>{"quorvel_device_clean_seconds{ip=\"10.1.2.11\"} 91.5"});
  EXPECT_EQ(lines(page, "quorvel_device_vip{ip=\"10.1.2.12\"}"),
            std::vector<std::string>{"quorvel_device_vip{ip=\"10.1.2.12\"} 1"});
  EXPECT_EQ(lines(page, "quorvel_device_favourite{ip=\"10.1.2.1"),
            (std::vector<std::string>{"quorvel_device_favourite{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_favourite{ip=\"10.1.2.12\"} 0",
                                      "quorvel_device_favourite{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_favourite{ip=\"10.1.2.14\"} 0"}));
  EXPECT_EQ(lines(page, "quorvel_device_probes_"),
            (std::vector<std::string>{"quorvel_device_probes_sent_total{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.12\"} 1",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_sent_total{ip=\"10.1.2.14\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.11\"} 1",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.12\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_answered_total{ip=\"10.1.2.14\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.11\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.12\"} 1",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.13\"} 0",
                                      "quorvel_device_probes_missed_total{ip=\"10.1.2.14\"} 0"}));
  // No hardware address: no manufacturer either (the screen leaves both empty).
  EXPECT_EQ(lines(page, "quorvel_device_info{ip=\"10.1.2.14\""),
            std::vector<std::string>{"quorvel_device_info{ip=\"10.1.2.14\",name=\"\",mac=\"\","
                                     "manufacturer=\"\",link=\"Unknown\"} 1"});
}

TEST(page, snapshots_share_unchanged_devices_and_miss_no_change) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13"});
  for (auto& [ip, d] : m.Devices)
    m.accept({ip, d.serial, 20, "", false}, k_start);
  struct {
    const char* name;
    std::function<void(monitor&)> change;
    size_t copied;  // devices that must be copied afresh
  } cases[] = {
      {"nothing", [](monitor&) {}, 0},
      {"a result",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, -1, "", false}, k_start);
       },
       1},
      {"a same result",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, -1, "", false}, k_start);
       },
       1},
      {"an unavailable probe",
       [](monitor& m) {
         m.accept({"10.1.2.12", 2, k_unavailable, "", false}, k_start);
       },
       1},
      {"a name",
       [](monitor& m) {
         m.accept({"10.1.2.11", 1, 0, "cam.lan", true}, k_start);
       },
       1},
      {"marks",
       [](monitor& m) {
         m.Devices["10.1.2.11"].VIP = true;
         m.Devices["10.1.2.13"].Star = true;
       },
       2},
      {"link", [](monitor& m) { m.Devices["10.1.2.13"].Link = "Wi-Fi"; }, 1},
      {"checks paused",
       [](monitor& m) {
         m.offline = true;
         for (auto& [ip, d] : m.Devices) {
           d.status = health::waiting;
           d.since.reset();
         }
       },
       3},
      {"a new MAC", [](monitor& m) { m.add("10.1.2.12", "00:1b:63:00:00:77", k_start); }, 1},
      {"a new device", [](monitor& m) { m.add("10.1.2.2", "", k_start); }, 1},
  };
  snapshot before = take_snapshot(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(m);
    snapshot after = take_snapshot(m, &before);
    size_t copied = 0;
    for (const auto& d : after.devices) {
      bool shared = std::any_of(before.devices.begin(), before.devices.end(),
                                [&](const auto& p) { return p == d; });
      copied += !shared;
    }
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(render(after, k_start.steady), render(take_snapshot(m), k_start.steady));
    before = std::move(after);
  }
}

TEST(endpoint, parsing) {
  struct {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:19120", "127.0.0.1", 19120},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"192.168.1.10:65535", "192.168.1.10", 65535},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:08080", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":19120", nullptr, 0},
      {"localhost:19120", nullptr, 0},
      {"127.0.0.01:19120", nullptr, 0},
      {"[::1]:19120", nullptr, 0},
      {"127.0.0.1:19120x", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_endpoint(c.text);
    if (!c.address) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text,
                "-metrics needs ADDR:PORT: an IPv4 address and a port from 1 to 65535, such as "
                "127.0.0.1:19120");
      continue;
    }
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->address, c.address);
    EXPECT_EQ(e->port, c.port);
  }
}

/// Records what a feed publishes; `want` stands for a waiting request.
struct recording_exporter : exporter {
  bool want = false;
  std::vector<std::shared_ptr<const snapshot>> seen;
  void publish(std::shared_ptr<const snapshot> s) override { seen.push_back(std::move(s)); }
  bool wanted() const override { return want; }
  std::uint16_t port() const override { return 0; }
};

TEST(feed, publishes_while_a_request_waits_and_shares_what_did_not_change) {
  monitor m = network_of({"10.1.2.11", "10.1.2.12"});
  recording_exporter out;
  snapshot_feed feed(out);
  feed.publish(m);
  ASSERT_EQ(out.seen.size(), 1u);
  feed.changed(m);
  EXPECT_EQ(out.seen.size(), 1u) << "nobody waits: nothing is copied";
  out.want = true;
  m.Devices["10.1.2.12"].Name = "changed";
  feed.changed(m);
  ASSERT_EQ(out.seen.size(), 2u);
  const snapshot& first = *out.seen[0];
  const snapshot& second = *out.seen[1];
  EXPECT_EQ(second.devices[0], first.devices[0]) << "unchanged: the same copy";
  EXPECT_NE(second.devices[1], first.devices[1]);
  EXPECT_EQ(first.devices[1]->name, "") << "a published snapshot never changes";
  EXPECT_EQ(second.devices[1]->name, "changed");
}

// A server on an ephemeral loopback port, and a client for it.
struct served {
  std::unique_ptr<exporter> out;
  std::unique_ptr<httplib::Client> client;

  explicit served(std::chrono::milliseconds patience = 50ms) {
    auto started = exporter::start({"127.0.0.1", 0}, patience);
    if (!started) throw std::runtime_error(started.error().text);
    out = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", out->port());
    client->set_connection_timeout(2s);
    client->set_read_timeout(5s);
  }
};

TEST(server, routes_methods_and_content) {
  served s;
  auto before = s.client->Get("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503) << "nothing published yet";
  monitor m = network_of({"10.1.2.11"});
  m.Devices["10.1.2.11"].record(150, k_start.steady);  // slow: no clean time that runs on
  auto shot = std::make_shared<const snapshot>(take_snapshot(m));
  s.out->publish(shot);
  auto got = s.client->Get("/metrics");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got->body, render(*shot, std::chrono::steady_clock::now()));
  auto head = s.client->Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/metrics?x=1", 200},   {"GET", "/", 404},
      {"GET", "/metrics/", 404},      {"GET", "/metricsx", 404},
      {"GET", "/../etc/passwd", 404}, {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},       {"DELETE", "/metrics", 405},
      {"OPTIONS", "/metrics", 405},   {"POST", "/other", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto r = s.client->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
    }
  }
  // A request body beyond the bound is refused without being read.
  auto big = s.client->Post("/metrics", std::string(4096, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_GE(big->status, 400);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(server, port_in_use_and_foreign_address_fail) {
  served first;
  struct {
    const char* name;
    endpoint where;
    const char* reason;
  } cases[] = {
      {"another exporter", {"127.0.0.1", first.out->port()}, "Address already in use"},
      // Binding sends nothing: the address is simply not this machine's.
      {"not an address of this machine", {"192.0.2.7", 19120}, "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = exporter::start(c.where);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text,
              "listen " + c.where.address + ":" + std::to_string(c.where.port) + ": " + c.reason);
  }
  // Some other program's listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto taken = exporter::start({"127.0.0.1", ntohs(a.sin_port)});
  ::close(fd);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text.find("Address already in use"), std::string::npos);
}

// Waits until `done` holds, at most 5 s.
template <class Done>
bool eventually(Done done) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  return done();
}

TEST(server, a_request_waits_for_the_next_snapshot) {
  served s(10s);
  monitor m = network_of({"10.1.2.11"});
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  EXPECT_FALSE(s.out->wanted());
  std::optional<std::pair<int, std::string>> got;  // status and body
  std::thread client([&] {
    if (auto r = s.client->Get("/metrics")) got.emplace(r->status, r->body);
  });
  ASSERT_TRUE(eventually([&] { return s.out->wanted(); }));
  m.Devices["10.1.2.11"].Name = "fresh";
  auto t0 = std::chrono::steady_clock::now();
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 200);
  EXPECT_NE(got->second.find("name=\"fresh\""), std::string::npos);
  EXPECT_FALSE(s.out->wanted());
}

TEST(server, stops_at_once_while_clients_hold_connections) {
  auto s = std::make_unique<served>(10s);
  s->out->publish(std::make_shared<const snapshot>(take_snapshot(monitor())));
  std::uint16_t port = s->out->port();
  // A client that sends half a request and then nothing, and one that waits for a snapshot.
  int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, "GET /metr", 9), 9);
  std::optional<int> waiting;  // its status
  std::thread client([&] {
    if (auto r = s->client->Get("/metrics")) waiting = r->status;
  });
  ASSERT_TRUE(eventually([&] { return s->out->wanted(); }));
  auto t0 = std::chrono::steady_clock::now();
  s->out.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the waiting request was let go";
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 200) << "answered from the latest snapshot";
  EXPECT_EQ(connect_to(port), -1) << "nothing listens after the stop";
  ::close(slow);
}

size_t open_files() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator()));
}

TEST(server, idle_connections_beyond_the_bound_stay_with_the_system) {
  served s;
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(monitor())));
  size_t before = open_files();
  // Idle clients hold their workers until the read limit; the rest wait for one in a queue of
  // 16, and beyond that in the listening socket's backlog, which costs this process nothing.
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.out->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    idle.push_back(fd);
    std::this_thread::sleep_for(5ms);  // room for the server to take each one in
  }
  std::this_thread::sleep_for(300ms);
  size_t held = open_files() - before - idle.size();
  EXPECT_LE(held, 4u + 16u + 1u) << "connections the server took in";
  EXPECT_GE(held, 4u);
  for (int fd : idle)
    ::close(fd);
  // The workers see the clients go and serve again.
  httplib::Client c("127.0.0.1", s.out->port());
  c.set_read_timeout(10s);
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(server, pages_are_whole_while_snapshots_change) {
  served s(200ms);
  monitor m = network_of({"10.1.2.11", "10.1.2.12", "10.1.2.13"});
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  std::atomic<bool> done = false;
  std::atomic<int> pages = 0;
  std::string broken;
  std::thread scraper([&] {
    httplib::Client c("127.0.0.1", s.out->port());
    std::regex sent("quorvel_device_probes_sent_total\\{ip=\"([0-9.]+)\"\\} (\\d+)");
    std::regex answered("quorvel_device_probes_answered_total\\{ip=\"([0-9.]+)\"\\} (\\d+)");
    while (!done || pages < 5) {
      auto r = c.Get("/metrics");
      if (!r || r->status != 200) continue;
      ++pages;
      // Every device of one page has the same counts: they were all changed in one step.
      std::set<std::string> values;
      for (auto& re : {sent, answered}) {
        for (std::sregex_iterator i(r->body.begin(), r->body.end(), re), end; i != end; ++i)
          values.insert((*i)[2]);
      }
      if (values.size() != 1) broken = r->body;
    }
  });
  for (int i = 1; i <= 300; ++i) {
    for (auto& [ip, d] : m.Devices)
      m.accept({ip, d.serial, 3, "", false}, k_start);
    s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  scraper.join();
  EXPECT_GE(pages, 5);
  EXPECT_EQ(broken, "");
}

}  // namespace
}  // namespace quorvel
