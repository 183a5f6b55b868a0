/*
 * Runs a real exporter on loopback and checks what HTTP clients see and how requests, snapshots
 * and shutdown interact. Tests build a monitor, turn it into an immutable snapshot and publish it,
 * while requests reach the server through httplib or raw sockets. The timing tests hand the
 * exporter a clock that they move by hand, so a snapshot's age is exact however fast the machine
 * runs. Where a request must be waiting, the test polls wanted() before it publishes or stops the
 * server.
 */
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "metrics/exporter.hpp"
#include "metrics/page.hpp"
#include "support/metrics_fixture.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace testing_network;

// A server on an ephemeral loopback port, and a client for it.
struct served {
  // Declared before the client because members are destroyed in reverse order: the client goes
  // first, while the server it talks to still runs.
  std::unique_ptr<exporter> out;
  std::unique_ptr<httplib::Client> client;

  explicit served(std::chrono::milliseconds patience = 50ms,
                  exporter::clock now = std::chrono::steady_clock::now) {
    // Port 0 lets the kernel choose a free port, so tests can run side by side; the client below
    // has to ask the exporter which one it got.
    auto started = exporter::start({"127.0.0.1", 0}, patience, std::move(now));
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
  // The server rendered at an earlier moment than this call, so the bodies match only if nothing
  // in the page depends on the time; the 150 ms reply above sees to that.
  EXPECT_EQ(got->body, render(*shot, std::chrono::steady_clock::now()));
  auto head = s.client->Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // Paths match exactly apart from the query, and the path is judged before the method: POST
  // /other gives 404, not 405, while POST /metrics gives 405. A trailing slash or one more letter
  // makes another path.
  struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/metrics?x=1", 200},   {"GET", "/index.html", 404},
      {"GET", "/metrics/", 404},      {"GET", "/metricsx", 404},
      {"GET", "/../etc/passwd", 404}, {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},       {"DELETE", "/metrics", 405},
      {"OPTIONS", "/metrics", 405},   {"POST", "/other", 404},
      {"GET", "/", 200},              {"GET", "/?x=1", 200},
      {"GET", "/api/v1/status", 200}, {"GET", "/api/v1/status?reset=1", 200},
      {"GET", "/api/v1/status/", 404}, {"GET", "/api/v2/status", 404},
      {"GET", "/status.js", 200},     {"GET", "/status.css", 200},
      {"POST", "/", 405},             {"POST", "/api/v1/status", 405},
      {"PUT", "/status.js", 405},     {"DELETE", "/api/v1/status", 405},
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

TEST(server, status_page_files_and_document_with_their_fields) {
  served s;
  monitor m = network_of({"10.1.2.11"});
  m.Devices["10.1.2.11"].Name = "<img src=x onerror=alert(1)>";
  m.Devices["10.1.2.11"].record(12, k_start.steady);
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  struct {
    const char* path;
    const char* type;
    const char* cache;  // Cache-Control, or empty for none
  } cases[] = {
      {"/", "text/html; charset=utf-8", ""},
      {"/status.js", "text/javascript; charset=utf-8", ""},
      {"/status.css", "text/css; charset=utf-8", ""},
      {"/api/v1/status", "application/json", "no-store"},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool head : {false, true}) {
      SCOPED_TRACE(head ? "HEAD" : "GET");
      auto r = head ? s.client->Head(c.path) : s.client->Get(c.path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
      // get_header_value gives an empty string for a header that is absent, so the empty entries
      // in the table stand for no Cache-Control at all.
      EXPECT_EQ(r->get_header_value("Cache-Control"), c.cache);
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'self'");
      if (head) {
        EXPECT_EQ(r->body, "");
      }
    }
  }
  // The refusals say the same of themselves.
  auto missing = s.client->Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");
  // The files served are those of src/metrics/web, byte for byte.
  for (const char* name : {"index.html", "status.js", "status.css", "favicon.svg"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(QUORVEL_SOURCE) + "/src/metrics/web/" + name, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty, so this catches a wrong path before the
    // comparison.
    ASSERT_FALSE(file.empty());
    // The index is served as / and has no path under its own name: /index.html gives 404 in the
    // routes test.
    auto served = s.client->Get(name == std::string("index.html") ? "/" : "/" + std::string(name));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, file);
  }
  auto page = s.client->Get("/");
  ASSERT_TRUE(page);
  // The page loads its script and style from the server and holds no script of its own.
  EXPECT_NE(page->body.find("<script src=\"/status.js\" defer></script>"), std::string::npos);
  EXPECT_NE(page->body.find("<link rel=\"stylesheet\" href=\"/status.css\">"),
            std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("<style"), std::string::npos);
  // Matches white space, then on, letters and an equals sign, such as onclick= inside a tag.
  EXPECT_FALSE(std::regex_search(page->body, std::regex("\\son[a-z]+\\s*=")))
      << "no inline event handlers";
  auto script = s.client->Get("/status.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script->body.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(script->body.find("eval("), std::string::npos);
  auto status = s.client->Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body.find('<'), std::string::npos);
  EXPECT_NE(status->body.find("\"name\":\"\\u003cimg src=x onerror=alert(1)\\u003e\""),
            std::string::npos)
      << status->body;
}

// Opens a blocking TCP connection to the loopback port. Returns the descriptor, which the caller
// must close, or -1 when the connection fails, with the socket already closed.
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
    // The whole text is compared, so it must give the endpoint first and then the system's reason.
    EXPECT_EQ(second.error().text,
              "listen " + c.where.address + ":" + std::to_string(c.where.port) + ": " + c.reason);
  }
  // Some other program's listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads it back for the exporter to
  // collide with.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket stays open until the exporter has tried, or the port would be free again.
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

// A clock that moves only when the test moves it.
struct fake_clock {
  // Shared, because the exporter keeps its own copy of the function from clock() and must see
  // later calls of advance; atomic, because server threads may read it while the test moves it.
  std::shared_ptr<std::atomic<steady_time::rep>> at =
      std::make_shared<std::atomic<steady_time::rep>>(steady_time(1000s).time_since_epoch().count());
  exporter::clock clock() const {
    return [at = at] { return steady_time(steady_time::duration(at->load())); };
  }
  void advance(std::chrono::nanoseconds by) { *at += steady_time::duration(by).count(); }
};

TEST(server, a_request_waits_for_the_next_snapshot) {
  fake_clock time;
  // With 10 s of patience, an answer within the 1 s checked below must come from the new snapshot
  // and not from a wait that ran out.
  served s(10s, time.clock());
  monitor m = network_of({"10.1.2.11"});
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  time.advance(exporter::k_fresh);  // the newest snapshot is a tick old
  EXPECT_FALSE(s.out->wanted());
  std::optional<std::pair<int, std::string>> got;  // status and body
  std::thread client([&] {
    if (auto r = s.client->Get("/metrics")) got.emplace(r->status, r->body);
  });
  // Publishing before the request is waiting would show nothing: the request would find a fresh
  // snapshot and be answered at once.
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

TEST(server, a_snapshot_younger_than_a_tick_answers_at_once) {
  fake_clock time;
  served s(10s, time.clock());
  monitor m = network_of({"10.1.2.11"});
  m.Devices["10.1.2.11"].Name = "first";
  EXPECT_FALSE(s.out->followed()) << "no request yet";
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
  struct {
    const char* name;
    std::chrono::nanoseconds age;  // of the newest snapshot when the request comes
    bool waits;
  } cases[] = {
      {"just published", 0ns, false},
      {"a moment short of a tick", exporter::k_fresh - 1ns, false},
      {"a tick old", exporter::k_fresh, true},
      {"older", 5 * exporter::k_fresh, true},
  };
  // Gives each round names of its own, so the body tells which snapshot answered: round 1 must
  // show published-1, round 2 after-2.
  int generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.Devices["10.1.2.11"].Name = "published-" + std::to_string(generation);
    s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
    // Each round publishes first, so the clock moves from an age of zero: k_fresh - 1ns still
    // answers at once and exactly k_fresh makes the request wait.
    time.advance(c.age);
    std::optional<std::string> got;
    std::atomic<bool> done = false;
    std::thread client([&] {
      if (auto r = s.client->Get("/metrics")) got = r->body;
      done = true;
    });
    if (c.waits) {
      ASSERT_TRUE(eventually([&] { return s.out->wanted(); }));
      EXPECT_FALSE(done) << "an old snapshot does not answer";
      m.Devices["10.1.2.11"].Name = "after-" + std::to_string(generation);
      s.out->publish(std::make_shared<const snapshot>(take_snapshot(m)));
    }
    client.join();
    ASSERT_TRUE(got);
    std::string expected = (c.waits ? "after-" : "published-") + std::to_string(generation);
    EXPECT_NE(got->find("name=\"" + expected + "\""), std::string::npos) << *got;
    EXPECT_FALSE(s.out->wanted());
    EXPECT_TRUE(s.out->followed());
    ++generation;
  }
  // The fake clock has not moved since the last request, so that request is now exactly this old:
  // one nanosecond short of k_followed still counts as followed, and the full time does not.
  time.advance(exporter::k_followed - 1ns);
  EXPECT_TRUE(s.out->followed());
  time.advance(1ns);
  EXPECT_FALSE(s.out->followed()) << "no request for the whole time";
}

TEST(server, stops_at_once_while_clients_hold_connections) {
  fake_clock time;
  auto s = std::make_unique<served>(10s, time.clock());
  s->out->publish(std::make_shared<const snapshot>(take_snapshot(monitor())));
  time.advance(exporter::k_fresh);  // the newest snapshot is a tick old: a request waits
  std::uint16_t port = s->out->port();
  // A client that sends half a request and then nothing, and one that waits for a snapshot.
  int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  // Nine bytes without a line end, so the server has a connection whose request line never
  // completes.
  ASSERT_EQ(::write(slow, "GET /metr", 9), 9);
  std::optional<int> waiting;  // its status
  std::thread client([&] {
    if (auto r = s->client->Get("/metrics")) waiting = r->status;
  });
  ASSERT_TRUE(eventually([&] { return s->out->wanted(); }));
  auto t0 = std::chrono::steady_clock::now();
  // Stopping must itself release both connections: neither the 10 s patience nor the client's 5 s
  // read timeout may be what ends the wait.
  s->out.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the waiting request was let go";
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 200) << "answered from the latest snapshot";
  EXPECT_EQ(connect_to(port), -1) << "nothing listens after the stop";
  ::close(slow);
}

// Counts this process's open descriptors. The directory being read has one of its own in the
// count, which cancels out when two counts are subtracted.
size_t open_files() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator()));
}

TEST(server, idle_connections_beyond_the_bound_are_let_go) {
  served s;
  s.out->publish(std::make_shared<const snapshot>(take_snapshot(monitor())));
  size_t before = open_files();
  // The server holds 16 connections from one address: each new idle one takes the place of the
  // oldest, and those that the server has not taken in yet wait in the listening socket's
  // backlog, which costs this process nothing.
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    // Non-blocking, so that connect returns at once even when the backlog is full and the
    // handshake cannot finish.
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
  // Both ends of an accepted connection belong to this process; taking away the test's 60 sockets
  // leaves the server's ends. With 85 files open against 5 before, 85 - 5 - 60 = 20 are held.
  size_t held = open_files() - before - idle.size();
  EXPECT_LE(held, 4u + 16u + 1u) << "connections the server took in";
  // Without a lower bound, a server that accepted nothing would pass.
  EXPECT_GE(held, 4u);
  for (int fd : idle)
    ::close(fd);
  // The server sees the clients go and serves again.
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
    // Goes on after the last publish until five pages were read, so a slow machine cannot pass
    // with too few.
    while (!done || pages < 5) {
      auto r = c.Get("/metrics");
      if (!r || r->status != 200) continue;
      ++pages;
      // Every device of one page has the same counts: they were all changed in one step.
      std::set<std::string> values;
      // Both counters go into one set: each step gives every device one answered probe, so sent
      // and answered stay equal. After step 7 a whole page yields just 7, while one mixed with
      // step 8 would yield 7 and 8.
      for (auto& re : {sent, answered}) {
        for (std::sregex_iterator i(r->body.begin(), r->body.end(), re), end; i != end; ++i)
          values.insert((*i)[2]);
      }
      // A page without a match gives a size of 0 and counts as broken too.
      if (values.size() != 1) broken = r->body;
    }
  });
  for (int i = 1; i <= 300; ++i) {
    // All devices change before the one publish, so no snapshot should show them at different
    // counts.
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
