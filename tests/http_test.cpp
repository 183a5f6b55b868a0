// Request heads and answers as bytes: the pure half of the metrics server, tested on both
// platforms.

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http.hpp"

namespace quorvel::http {
namespace {

TEST(head_size, ends_at_the_first_empty_line_after_the_request_line) {
  struct {
    std::string bytes;
    std::size_t size;
  } cases[] = {
      {"", 0},
      {"GET / HTTP/1.1\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nHost: a\n\r\nGET / HTTP/1.1\r\n\r\n", 26},
      // Empty lines before a request are skipped, so they end nothing.
      {"\r\n\r\n\n", 0},
      {"\r\n\nGET / HTTP/1.1\r\n\r\nrest", 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(head_size(c.bytes), c.size);
  }
}

TEST(parse_head, reads_what_the_server_acts_on) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct {
    std::string head;
    std::string method, path;
    int minor;
    std::uint64_t length;
    bool close, coding, expect;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics", 1, 0, false, false, false},
      {"HEAD /metrics?x=1&y HTTP/1.1\nhost:a\n\n", "HEAD", "/metrics", 1, 0, false, false, false},
      {"\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", 1, 0, false, false, false},
      // The absolute form names the same resource.
      {"GET http://a:9/metrics?q HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics", 1, 0, false,
       false, false},
      {"GET HTTPS://a HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", 1, 0, false, false, false},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", 1, 0, false, false, false},
      // HTTP/1.0 needs no Host and closes after one answer, keep-alive or not.
      {"GET /metrics HTTP/1.0\r\n\r\n", "GET", "/metrics", 0, 0, true, false, false},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/metrics", 0, 0, true,
       false, false},
      // Later 1.x versions are answered as 1.1.
      {"GET / HTTP/1.7\r\nHost: a\r\n\r\n", "GET", "/", 7, 0, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, CLOSE\r\n\r\n", "GET", "/", 1, 0, true,
       false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", "GET", "/", 1, 0, false, false,
       false},
      {"POST / HTTP/1.1\r\nHost: a\r\ncontent-length:  12 \r\n\r\n", "POST", "/", 1, 12, false,
       false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 7\r\nContent-Length: 7\r\n\r\n", "POST",
       "/", 1, 7, false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", "POST", "/",
       1, most, false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/", 1, 0, false,
       true, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", "POST",
       "/", 1, 3, false, false, true},
      // An HTTP/1.0 client cannot wait for an interim answer: its expectations are ignored.
      {"GET / HTTP/1.0\r\nExpect: wonders\r\n\r\n", "GET", "/", 0, 0, true, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Any: caf\xc3\xa9\tand \"more\"\r\n\r\n", "GET", "/", 1, 0,
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = parse_head(c.head);
    ASSERT_TRUE(r) << r.error().status;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->minor, c.minor);
    EXPECT_EQ(r->content_length, c.length);
    EXPECT_EQ(r->close, c.close);
    EXPECT_EQ(r->transfer_coding, c.coding);
    EXPECT_EQ(r->expect_continue, c.expect);
  }
}

TEST(parse_head, refuses_malformed_heads_with_their_status) {
  struct {
    std::string head;
    int status;
  } cases[] = {
      {"", 400},
      {"\r\n\r\n", 400},
      {"GET /metrics\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {" GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"G(T /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /metrics http/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /metrics HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"GET /metrics HTTP/1\r\nHost: a\r\n\r\n", 400},
      {"GET /metrics HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET /metrics HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n\r\n", 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two of them
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},                // no colon
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},              // blank before the colon
      {"GET / HTTP/1.1\r\n: a\r\nHost: a\r\n\r\n", 400},        // no name
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},    // continuation line
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},  // control in a value
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", 400},    // bare CR
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 400},         // the empty line missing
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET", 400},  // more than one head
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = parse_head(c.head);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
  }
}

TEST(wire, writes_the_status_the_fields_and_the_body) {
  answer page;
  page.content_type = "text/plain; version=0.0.4; charset=utf-8";
  page.body = "up 1\n";
  answer not_allowed{405,   "text/plain; charset=utf-8", "method not allowed\n", "GET, HEAD",
                     false, "timeout=5, max=7", {}};
  answer closing = page;
  answer guarded = page;
  guarded.fields = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  closing.close = true;
  closing.keep_alive = "timeout=5, max=0";
  struct {
    const char* name;
    answer a;
    bool head_only;
    std::string bytes;
  } cases[] = {
      {"page", page, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
       "Content-Length: 5\r\n\r\nup 1\n"},
      {"head of the page", page, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
       "Content-Length: 5\r\n\r\n"},
      {"not allowed", not_allowed, false,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nAllow: GET, HEAD\r\nKeep-Alive: timeout=5, max=7\r\n\r\n"
       "method not allowed\n"},
      {"closing", closing, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\nup 1\n"},
      {"further fields", guarded, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
       "Content-Length: 5\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"refused", refused(431), false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
       "request header fields too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire(c.a, c.head_only), c.bytes);
  }
  for (int status : {400, 413, 417, 501, 505}) {
    SCOPED_TRACE(status);
    EXPECT_NE(reason(status), "Unknown");
    EXPECT_TRUE(refused(status).close);
  }
}

}  // namespace
}  // namespace quorvel::http
