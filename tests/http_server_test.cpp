// The HTTP server with short limits, against raw clients on loopback: slow and stuck clients
// are let go at the limits, a connection holds a worker only while its request is answered,
// the bounds on connections close the oldest idle one, and a stop never waits.
//
// A limit that a test shows being reached is short, and what the test waits for has room: the
// waits hold on a busy machine, and only "not before the limit" is measured closely.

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
    // Before connecting: the server's clock for the limit starts after this one's.
    auto t0 = clock::now();
    raw_http::client client(s->port());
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
  // Well above what a busy machine may take between the worker's last piece and `t0`.
  l.write = 2s;
  auto s = serve_echo(l);
  raw_http::client stuck(s->port(), 4096);
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(stuck.readable(10s)) << "the worker writes the page";
  raw_http::client next(s->port());
  auto t0 = clock::now();
  ASSERT_TRUE(next.send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(next.read_until_closed(20s));
  EXPECT_GE(clock::now() - t0, 300ms) << "the only worker was held by the stuck client";
  auto rs = raw_http::replies(next.received);
  ASSERT_EQ(raw_http::statuses(rs), std::vector<int>{200});
  EXPECT_EQ(rs[0].body, "/b");
  // The stuck client got part of its page and then the end of the connection.
  EXPECT_TRUE(stuck.read_until_closed(10s));
  EXPECT_LT(stuck.received.size(), k_big);
}

TEST(http_server, a_slow_but_steady_reader_gets_a_page_that_takes_longer_than_the_write_limit) {
  limits l = short_limits();
  l.write = 2s;
  auto s = serve_echo(l);
  raw_http::client client(s->port(), 64 * 1024);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto t0 = clock::now();
  // 32 bursts of 1 MiB with pauses of a twentieth of the limit: 3.2 s of pauses alone, more
  // than the limit in all, while no piece waits for longer than a pause and a burst.
  while (client.received.size() < k_big && clock::now() - t0 < 60s) {
    if (!client.read_some(1 << 20, 10s)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(clock::now() - t0, l.write);
  EXPECT_TRUE(client.read_until_closed(10s));
  auto rs = raw_http::replies(client.received);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body.size(), k_big);
}

TEST(http_server, a_connection_between_or_within_requests_holds_no_worker) {
  limits l = short_limits();
  l.workers = 1;
  l.idle = 20s;  // far beyond what the test waits
  l.read = 20s;
  auto s = serve_echo(l);
  struct {
    const char* name;
    std::string first;
    std::size_t answers;  // that it waits for, and then holds the connection
  } cases[] = {
      {"silent", "", 0},
      {"idle after an answer", k_get, 1},
      {"half a head", "GET /a HTTP/1.1\r\nHost: a\r\n", 0},
      {"a body that never completes", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_http::client holder(s->port());
    ASSERT_TRUE(holder.send(c.first));
    ASSERT_TRUE(holder.read_replies(c.answers, 5s));
    raw_http::client next(s->port());
    ASSERT_TRUE(next.send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(next.read_replies(1, 10s)) << "the only worker is free";
    EXPECT_EQ(raw_http::replies(next.received)[0].body, "/b");
  }
}

TEST(http_server, a_client_beyond_the_bounds_takes_the_place_of_the_connection_that_loses_least) {
  // What a connection sends first, and what then completes a request of its own.
  struct sends {
    std::string first, rest;
  };
  const sends idle{"", k_get};
  const sends part{"GET /a HTTP/1.1\r\n", "Host: a\r\n\r\n"};
  const sends done{"GET /a HTTP/1.0\r\n\r\n", ""};  // answered; the server then lingers
  struct connection {
    const char* from;
    sends what;
  };
  struct {
    const char* name;
    std::size_t per_client, connections;
    std::vector<connection> come;  // in this order; the last one finds the bound reached
    std::size_t closed;            // the one closed for it
  } cases[] = {
      {"the oldest idle one of its address",
       2,
       8,
       {{"127.0.0.1", idle}, {"127.0.0.2", idle}, {"127.0.0.1", idle}, {"127.0.0.1", idle}},
       0},
      {"the oldest idle one of all",
       8,
       3,
       {{"127.0.0.2", idle}, {"127.0.0.1", idle}, {"127.0.0.3", idle}, {"127.0.0.4", idle}},
       0},
      {"an idle one before one that sends its request",
       8,
       3,
       {{"127.0.0.2", part}, {"127.0.0.1", idle}, {"127.0.0.3", idle}, {"127.0.0.4", idle}},
       1},
      {"the one longest at its request when none is idle",
       8,
       2,
       {{"127.0.0.2", part}, {"127.0.0.1", part}, {"127.0.0.3", idle}},
       0},
      {"one done with its last answer before an idle one",
       8,
       3,
       {{"127.0.0.2", idle}, {"127.0.0.1", done}, {"127.0.0.3", idle}, {"127.0.0.4", idle}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits l = short_limits();
    l.per_client = c.per_client;
    l.connections = c.connections;
    l.idle = l.read = l.linger = 20s;  // none of them ends on its own meanwhile
    auto s = serve_echo(l);
    std::vector<std::unique_ptr<raw_http::client>> clients;
    for (const connection& n : c.come) {
      clients.push_back(std::make_unique<raw_http::client>(s->port(), 0, n.from));
      ASSERT_TRUE(clients.back()->send(n.what.first));
      // The answer and then the end of the server's sending: it lingers from here.
      if (n.what.rest.empty()) {
        ASSERT_TRUE(clients.back()->read_until_closed(10s));
      }
    }
    ASSERT_TRUE(clients.back()->send(c.come.back().what.rest));
    ASSERT_TRUE(clients.back()->read_replies(1, 10s)) << "the last one is served";
    std::size_t had = clients[c.closed]->received.size();
    EXPECT_TRUE(clients[c.closed]->read_until_closed(10s));
    EXPECT_EQ(clients[c.closed]->received.size(), had) << "closed without an answer";
    for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
      if (i == c.closed) continue;
      SCOPED_TRACE(i);
      ASSERT_TRUE(clients[i]->send(c.come[i].what.rest));
      EXPECT_TRUE(clients[i]->read_replies(1, 10s)) << "still served";
    }
  }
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
  ASSERT_TRUE(stuck.readable(10s)) << "the worker writes the page";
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
