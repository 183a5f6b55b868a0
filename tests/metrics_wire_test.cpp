// The exporter on the wire, through raw clients on loopback: every request gets its answer in
// order, bad ones close the connection. Built for both platforms.

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter.hpp"
#include "metrics_page.hpp"
#include "raw_http.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A server with a snapshot to show, for clients that send raw bytes.
struct serving {
  std::unique_ptr<exporter> out;

  serving() {
    auto started = exporter::start({"127.0.0.1", 0}, 50ms);
    if (!started) throw std::runtime_error(started.error().text);
    out = std::move(*started);
    out->publish(std::make_shared<const snapshot>(take_snapshot(monitor())));
  }
};

std::string get(const char* path, const char* more = "") {
  return std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n" + more + "\r\n";
}

TEST(server, every_request_gets_its_answer_and_bad_ones_close_the_connection) {
  serving s;
  std::string long_field = "X-Long: " + std::string(9000, 'a') + "\r\n";
  struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    bool closed;
  } cases[] = {
      {"one request", get("/metrics"), {200}, false},
      {"pipelined, a body dropped",
       get("/metrics") + get("/nope") +
           "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
           get("/metrics?x", "Connection: close\r\n"),
       {200, 404, 405, 200},
       true},
      {"empty lines before a request", "\r\n\r\n" + get("/metrics"), {200}, false},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: a\n\n", {200}, false},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n" + get("/metrics"), {200}, true},
      {"HTTP/1.0 asking to keep alive",
       "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       true},
      {"malformed request line", "GARBAGE\r\n\r\n" + get("/metrics"), {400}, true},
      {"binary noise", std::string("\x16\x03\x01\x00\xff\x00\r\n\r\n", 10), {400}, true},
      {"malformed field", get("/metrics", "Bad Field\r\n"), {400}, true},
      {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", {400}, true},
      {"a bad request after a good one",
       get("/metrics") + "GET / HTTP/9.9\r\n\r\n",
       {200, 505},
       true},
      {"head too large", get("/metrics", long_field.c_str()), {431}, true},
      {"a line that never ends", std::string(9000, 'G'), {431}, true},
      {"unknown expectation", get("/metrics", "Expect: miracles\r\n"), {417}, true},
      {"chunked body",
       "POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" +
           get("/metrics"),
       {501},
       true},
      {"body too large, not sent",
       "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n",
       {413},
       true},
      {"body as large as allowed",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b') +
           get("/metrics"),
       {404, 200},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_http::client client(s.out->port());
    ASSERT_TRUE(client.send(c.bytes));
    // A request that waits for a snapshot shows the latest one after the patience of 50 ms.
    // An open connection is given a moment after its answers to show that it stays open.
    if (!c.closed) {
      EXPECT_TRUE(client.read_replies(c.statuses.size(), 10s));
    }
    bool closed = client.read_until_closed(c.closed ? 10s : 300ms);
    EXPECT_EQ(closed, c.closed);
    auto rs = raw_http::replies(client.received);
    EXPECT_EQ(raw_http::statuses(rs), c.statuses) << client.received.substr(0, 300);
    for (size_t i = 0; i < rs.size(); ++i) {
      SCOPED_TRACE(i);
      bool last = i + 1 == rs.size();
      EXPECT_EQ(rs[i].fields.count("connection") > 0, c.closed && last);
      EXPECT_EQ(rs[i].fields.count("keep-alive") > 0, !(c.closed && last));
      EXPECT_EQ(rs[i].fields["content-length"], std::to_string(rs[i].body.size()));
      if (rs[i].status == 200) {
        EXPECT_EQ(rs[i].fields["content-type"], "text/plain; version=0.0.4; charset=utf-8");
      }
      if (rs[i].status >= 400) {
        EXPECT_EQ(rs[i].fields["content-type"], "text/plain; charset=utf-8");
      }
    }
    EXPECT_EQ(raw_http::unparsed(client.received), "") << "nothing but whole answers";
  }
}

TEST(server, head_answers_the_fields_of_get_without_the_body) {
  serving s;
  raw_http::client client(s.out->port());
  std::string head = "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(client.send(head + get("/metrics") + head + get("/nope", "Connection: close\r\n")));
  ASSERT_TRUE(client.read_until_closed(5s));
  auto rs = raw_http::replies(client.received, {0, 2});
  ASSERT_EQ(raw_http::statuses(rs), (std::vector<int>{200, 200, 200, 404}));
  EXPECT_EQ(rs[0].body, "");
  EXPECT_NE(rs[1].body, "");
  EXPECT_EQ(rs[0].fields["content-length"], std::to_string(rs[1].body.size()));
  EXPECT_EQ(rs[0].fields["content-type"], rs[1].fields["content-type"]);
  EXPECT_EQ(rs[3].body, "not found\n");
}

TEST(server, a_connection_ends_after_a_hundred_answers) {
  serving s;
  raw_http::client client(s.out->port());
  std::string many;
  for (int i = 0; i < 101; ++i)
    many += get("/nope");
  ASSERT_TRUE(client.send(many));
  ASSERT_TRUE(client.read_until_closed(5s));
  auto rs = raw_http::replies(client.received);
  ASSERT_EQ(rs.size(), 100u);
  EXPECT_EQ(rs[0].fields["keep-alive"], "timeout=5, max=99");
  EXPECT_EQ(rs[98].fields["keep-alive"], "timeout=5, max=1");
  EXPECT_EQ(rs[98].fields.count("connection"), 0u);
  EXPECT_EQ(rs[99].fields["connection"], "close");
}

TEST(server, a_client_that_expects_continue_is_asked_for_its_body) {
  serving s;
  raw_http::client client(s.out->port());
  ASSERT_TRUE(
      client.send("POST /metrics HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                  "Content-Length: 4\r\n\r\n"));
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  client.read_some(interim.size(), 5s);
  ASSERT_EQ(client.received, interim);
  client.received.clear();
  ASSERT_TRUE(client.send("abcd" + get("/metrics", "Connection: close\r\n")));
  ASSERT_TRUE(client.read_until_closed(5s));
  auto rs = raw_http::replies(client.received);
  EXPECT_EQ(raw_http::statuses(rs), (std::vector<int>{405, 200}));
}

TEST(server, eight_keep_alive_scrapers_at_once_each_get_every_answer) {
  serving s;
  std::vector<std::unique_ptr<raw_http::client>> scrapers;
  for (int i = 0; i < 8; ++i)
    scrapers.push_back(std::make_unique<raw_http::client>(s.out->port()));
  // In each round every scraper asks before any of them reads, so a connection that held a
  // worker between its requests would leave the scrapers beyond the workers unanswered.
  for (std::size_t round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    for (auto& c : scrapers)
      ASSERT_TRUE(c->send(get("/metrics")));
    for (auto& c : scrapers)
      ASSERT_TRUE(c->read_replies(round, 10s));
  }
  for (auto& c : scrapers) {
    auto rs = raw_http::replies(c->received);
    EXPECT_EQ(raw_http::statuses(rs), std::vector<int>(10, 200));
    EXPECT_EQ(rs.back().fields["keep-alive"], "timeout=5, max=90") << "one connection each";
  }
}

// Lets this process hold `n` descriptors: the test's clients and the server's connections.
void allow_descriptors(std::size_t n) {
#ifndef _WIN32
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_cur >= n) return;
  r.rlim_cur = rlim_t(n);
  r.rlim_max = std::max(r.rlim_max, r.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0) << "descriptors for the test's clients";
#else
  (void)n;
#endif
}

TEST(server, slow_and_idle_connections_do_not_hold_up_a_scrape) {
  allow_descriptors(4096);
  struct {
    const char* name;
    std::string (*from)(int);  // the address of the ith connection that holds on
  } cases[] = {
      {"from the scraper's own address", [](int) -> std::string { return "127.0.0.1"; }},
      {"from many addresses",
       [](int i) {
         return "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serving s;
    std::uint16_t port = s.out->port();
    // 50 clients that send a request head a byte at a time and never end it, then 1,000 that
    // send nothing.
    // The server takes them all in (closing older ones for newer), and soon: one that left
    // them in its backlog would make each wait seconds to connect.
    std::vector<std::unique_ptr<raw_http::client>> slow, idle;
    auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 50; ++i) {
      slow.push_back(std::make_unique<raw_http::client>(port, 0, c.from(i).c_str()));
      slow.back()->send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: ");
    }
    for (int i = 50; i < 1050; ++i) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << i << " connections so far";
      idle.push_back(std::make_unique<raw_http::client>(port, 0, c.from(i).c_str()));
    }
    for (int scrape = 0; scrape < 5; ++scrape) {
      SCOPED_TRACE(scrape);
      for (auto& client : slow)
        client->send("a");  // fails once the server has closed it
      auto t0 = std::chrono::steady_clock::now();
      raw_http::client scraper(port);
      ASSERT_TRUE(scraper.send(get("/metrics", "Connection: close\r\n")));
      ASSERT_TRUE(scraper.read_until_closed(10s));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      EXPECT_EQ(raw_http::statuses(raw_http::replies(scraper.received)), std::vector<int>{200});
    }
  }
}

TEST(server, a_port_in_use_or_a_foreign_address_is_refused_with_a_reason) {
  serving first;
  struct {
    const char* name;
    endpoint where;
  } cases[] = {
      {"a port in use", {"127.0.0.1", first.out->port()}},
      // Binding sends nothing: the address is simply not this machine's.
      {"not an address of this machine", {"192.0.2.7", 19120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = exporter::start(c.where);
    ASSERT_FALSE(second);
    std::string name = c.where.address + ":" + std::to_string(c.where.port);
    EXPECT_TRUE(second.error().text.starts_with("listen " + name + ": ")) << second.error().text;
    // The system's words, or (where it has none, as under Wine) the program's; never a number.
    EXPECT_EQ(second.error().text.find("error 1"), std::string::npos) << second.error().text;
  }
  // The first one still serves.
  raw_http::client client(first.out->port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(client.read_until_closed(5s));
  EXPECT_EQ(raw_http::statuses(raw_http::replies(client.received)), std::vector<int>{200});
}

TEST(server, nothing_listens_once_stopped) {
  auto s = std::make_unique<serving>();
  std::uint16_t port = s->out->port();
  raw_http::client idle(port);
  s.reset();
  EXPECT_TRUE(idle.read_until_closed(2s)) << "a client that holds a connection is let go";
  EXPECT_THROW(raw_http::client again(port), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
