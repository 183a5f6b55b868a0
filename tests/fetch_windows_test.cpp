// fetch on WinHTTP: redirect targets, and (against the servers of tests/e2e/fetch_service.py,
// which tests/e2e/wine_network_e2e.py starts inside its namespace and names in QUORVEL_HTTP and
// QUORVEL_HTTPS) the cases of the libcurl client's tests.

#include "platform/windows.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fetch.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

std::string environment(const char* name) {
  wchar_t value[1024];
  DWORD n = ::GetEnvironmentVariableW(widen(name).c_str(), value, 1024);
  return n > 0 && n < 1024 ? narrow(std::wstring_view(value, n)) : std::string();
}

std::string error_of(const expected<std::string>& outcome) {
  return outcome ? "" : outcome.error().text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

TEST(redirect_url, resolves_locations_against_the_request) {
  struct {
    const char* base;
    const char* location;
    const char* url;
  } cases[] = {
      {"http://h:81/a/b?x=1", "https://other/p", "https://other/p"},
      {"http://h:81/a/b?x=1", "HTTP://other", "HTTP://other"},
      {"https://h/a/b", "//other:8080/p?q", "https://other:8080/p?q"},
      {"http://h:81/a/b?x=1", "/p?q=2", "http://h:81/p?q=2"},
      {"http://h:81/a/b?x=1", "c", "http://h:81/a/c"},
      {"http://h:81/a/b?x=1", "c/d:e", "http://h:81/a/c/d:e"},
      {"http://h:81/a/b?x=1", "?y=2", "http://h:81/a/b?y=2"},
      {"http://h", "c", "http://h/c"},
      {"http://h?x", "c", "http://h/c"},
      {"http://h/a/b", "file:///etc/hostname", "file:///etc/hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    EXPECT_EQ(redirect_url(c.base, c.location), c.url);
  }
}

// The rule both clients follow before each redirect (the Linux tests hold the whole table).
TEST(refused_redirect, never_from_https_to_http) {
  EXPECT_EQ(refused_redirect("https://a/x", "http://b/y"),
            "redirect from https to http refused: http://b/y");
  EXPECT_EQ(refused_redirect("http://a/x", "https://b/y"), "");
  EXPECT_EQ(refused_redirect("https://a/x", "https://b/y"), "");
}

class fetch_test : public testing::Test {
 protected:
  void SetUp() override {
    http_ = environment("QUORVEL_HTTP");
    https_ = environment("QUORVEL_HTTPS");
    if (http_.empty() || https_.empty()) {
      GTEST_SKIP() << "runs inside tests/e2e/wine_network_e2e.py";
    }
  }
  /// The request targets the server has seen so far.
  std::vector<std::string> targets() { return lines(fetch(http_ + "/targets", 1 << 20).value()); }

  std::string http_, https_;
};

TEST_F(fetch_test, body_up_to_the_limit_is_accepted_and_one_byte_more_is_refused) {
  struct {
    size_t size, limit;
    const char* error;
  } cases[] = {
      {100, 100, ""},       {101, 100, "response too large"},
      {0, 0, ""},           {1, 0, "response too large"},
      {300000, 300000, ""}, {300001, 300000, "response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    auto got = fetch(http_ + "/body/" + std::to_string(c.size), c.limit);
    EXPECT_EQ(error_of(got), c.error);
    if (got) {
      EXPECT_EQ(*got, std::string(c.size, 'x'));
    }
  }
}

TEST_F(fetch_test, only_status_200_succeeds) {
  struct {
    int status;
    const char* error;
  } cases[] = {
      {200, ""}, {204, "HTTP 204"}, {304, "HTTP 304"}, {404, "HTTP 404"}, {500, "HTTP 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(error_of(fetch(http_ + "/status/" + std::to_string(c.status), 100)), c.error);
  }
}

TEST_F(fetch_test, follows_redirects_to_pages_that_answer_200) {
  struct {
    const char* path;
    const char* body;
    std::vector<std::string> seen;
  } cases[] = {
      {"/moved", "arrived", {"/moved", "/here"}},
      {"/relative", "relative", {"/relative", "/a/here?q=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t before = targets().size();
    auto got = fetch(http_ + c.path, 100);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.body);
    auto seen = targets();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + long(before), seen.end()), c.seen);
  }
}

TEST_F(fetch_test, redirects_that_fail) {
  std::size_t before = targets().size();
  for (const char* path : {"/loop", "/file"}) {
    SCOPED_TRACE(path);
    auto got = fetch(http_ + path, 1000);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text, "");
    EXPECT_FALSE(got.error().text.starts_with("HTTP ")) << got.error().text;
  }
  // The first request and ten redirects, then the client gives up.
  auto seen = targets();
  EXPECT_EQ(std::count(seen.begin() + long(before), seen.end(), "/loop"), 11);
}

TEST_F(fetch_test, only_http_and_https_are_fetched) {
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/hostname", "not a url"}) {
    SCOPED_TRACE(url);
    auto got = fetch(url, 100);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text, "");
  }
}

TEST_F(fetch_test, sends_only_the_clients_own_headers) {
  auto got = fetch(http_ + "/headers", 1000);
  ASSERT_TRUE(got) << got.error().text;
  // No user agent or other header of the program's own; WinHTTP adds these two.
  EXPECT_EQ(lines(*got), (std::vector<std::string>{"Connection", "Host"}));
}

TEST_F(fetch_test, stops_reading_a_large_body_once_past_the_limit) {
  EXPECT_EQ(error_of(fetch(http_ + "/counted", 4096)), "response too large");
  auto sent = fetch(http_ + "/sent", 100, 15s);
  ASSERT_TRUE(sent) << sent.error().text;
  // Socket buffers hold a few megabytes at most; the server gave up far before the gigabyte.
  EXPECT_LT(std::stoull(*sent), 64ull << 20);
}

TEST_F(fetch_test, honours_the_total_time_limit) {
  struct {
    const char* path;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"/slow", 400ms},  // the body trickles in
      {"/hang", 500ms},  // the headers never come
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto begun = steady_clock::now();
    auto got = fetch(http_ + c.path, 1000, c.limit);
    auto took = steady_clock::now() - begun;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text, "");
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LT(took, c.limit + 1500ms);
  }
}

TEST_F(fetch_test, names_the_server_of_a_refused_connection) {
  // A port the system just handed out and that nothing listens on any more.
  ASSERT_TRUE(winsock());
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::closesocket(sock);
  auto got = fetch("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("127.0.0.1"), std::string::npos) << got.error().text;
}

TEST_F(fetch_test, refuses_a_self_signed_certificate) {
  auto got = fetch(https_ + "/", 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text, "");
  EXPECT_FALSE(got.error().text.starts_with("HTTP ")) << got.error().text;
  EXPECT_EQ(fetch(http_ + "/tls", 100).value_or("?"), "0");
}

}  // namespace
}  // namespace quorvel
