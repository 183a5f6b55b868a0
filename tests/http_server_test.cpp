// The HTTP server with short limits, against raw clients on loopback: slow and stuck clients
// are let go at the limits, the workers are shared in turn, and a stop never waits.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "raw_http.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr std::size_t k_big = 32 << 20;  // more than loopback's buffers hold

// Answers with the path; "/big" with a page larger than the socket buffers.
answer echo(const request& r) {
  answer a;
  a.body = r.path == "/big" ? std::string(k_big, 'x') : r.path;
  return a;
}

limits short_limits() {
  limits l;
  l.workers = 2;
  l.connections = 4;
  l.idle = 300ms;
  l.read = 400ms;
  l.write = 400ms;
  l.linger = 200ms;
  return l;
}

std::unique_ptr<server> serve_echo(limits l = short_limits()) {
  auto listening = tcp::listen("127.0.0.1", 0);
  if (!listening) throw std::runtime_error(listening.error().text);
  return server::start(std::move(*listening), echo, l);
}

const std::string k_get = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(http_server, slow_clients_are_let_go_at_the_limits) {
  auto s = serve_echo();
  struct {
    const char* name;
    std::string first, trickle;  // sent at once, then a byte every 50 ms
    std::vector<int> statuses;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"silent", "", "", {}, 300ms},
      {"half a head", "GET /a HTTP/1.1\r\n", "", {}, 400ms},
      // The read limit bounds the whole head, however steadily its bytes come.
      {"trickled head", "G", std::string(200, 'X'), {}, 400ms},
      {"body that never completes",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab",
       "",
       {},
       400ms},
      {"idle after an answer", k_get, "", {200}, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_http::client client(s->port());
    auto t0 = clock::now();
    ASSERT_TRUE(client.send(c.first));
    bool closed = false;
    for (char b : c.trickle) {
      if ((closed = client.read_until_closed(50ms))) break;
      client.send(std::string(1, b));
    }
    closed = closed || client.read_until_closed(5s);
    auto took = clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.at_least - 20ms);  // poll may round a little down
    EXPECT_LT(took, 4s);
    EXPECT_EQ(raw_http::statuses(raw_http::replies(client.received)), c.statuses);
  }
}

TEST(http_server, a_client_that_reads_nothing_frees_its_worker_at_the_write_limit) {
  limits l = short_limits();
  l.workers = 1;
  auto s = serve_echo(l);
  raw_http::client stuck(s->port(), 4096);
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // the worker takes it first
  raw_http::client next(s->port());
  auto t0 = clock::now();
  ASSERT_TRUE(next.send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(next.read_until_closed(5s));
  EXPECT_GE(clock::now() - t0, 300ms) << "the only worker was held by the stuck client";
  auto rs = raw_http::replies(next.received);
  ASSERT_EQ(raw_http::statuses(rs), std::vector<int>{200});
  EXPECT_EQ(rs[0].body, "/b");
  // The stuck client got part of its page and then the end of the connection.
  EXPECT_TRUE(stuck.read_until_closed(5s));
  EXPECT_LT(stuck.received.size(), k_big);
}

TEST(http_server, a_slow_but_steady_reader_gets_a_page_that_takes_longer_than_the_write_limit) {
  limits l = short_limits();
  l.write = 1s;
  auto s = serve_echo(l);
  raw_http::client client(s->port(), 64 * 1024);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto t0 = clock::now();
  // Bursts of 4 MiB with pauses shorter than the limit: far more than the limit in all.
  while (client.received.size() < k_big && clock::now() - t0 < 30s) {
    if (!client.read_some(4 << 20, 5s)) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(clock::now() - t0, l.write);
  EXPECT_TRUE(client.read_until_closed(5s));
  auto rs = raw_http::replies(client.received);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body.size(), k_big);
}

TEST(http_server, more_clients_than_workers_and_places_are_served_in_turn) {
  auto s = serve_echo();
  std::vector<std::unique_ptr<raw_http::client>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<raw_http::client>(s->port()));
    std::string path = "/" + std::to_string(i);
    ASSERT_TRUE(clients.back()->send("GET " + path +
                                     " HTTP/1.1\r\nHost: a\r\n"
                                     "Connection: close\r\n\r\n"));
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[size_t(i)]->read_until_closed(5s));
    auto rs = raw_http::replies(clients[size_t(i)]->received);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "/" + std::to_string(i));
  }
}

TEST(http_server, stops_at_once_while_an_answer_is_stuck_and_clients_wait) {
  limits l = short_limits();
  l.workers = 1;
  l.write = 10s;
  l.idle = 10s;
  l.read = 10s;
  auto s = serve_echo(l);
  std::uint16_t port = s->port();
  raw_http::client stuck(port, 4096);
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  raw_http::client queued(port);  // waits for the only worker
  ASSERT_TRUE(queued.send(k_get));
  std::this_thread::sleep_for(50ms);
  auto t0 = clock::now();
  s.reset();
  EXPECT_LT(clock::now() - t0, 200ms);
  EXPECT_TRUE(queued.read_until_closed(2s)) << "a waiting connection is closed unanswered";
  EXPECT_EQ(queued.received, "");
  EXPECT_THROW(raw_http::client again(port), std::runtime_error) << "nothing listens";
}

}  // namespace
}  // namespace quorvel::http
