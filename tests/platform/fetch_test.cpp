// The HTTP client against real HTTP and HTTPS servers on 127.0.0.1.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/curl_client.hpp"
#include "platform/fetch.hpp"
#include "support/http_service.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::http_server;

// The limit is inclusive: 100 bytes pass a limit of 100 and 101 do not. A limit of 0 still accepts
// an empty body.
TEST(fetch, body_up_to_the_limit_is_accepted_and_one_byte_more_is_refused) {
  http_server server;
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
    std::string body(c.size, 'x');
    // The size is part of the path, so each case asks for a page of its own.
    std::string path = "/body" + std::to_string(c.size);
    server.serve(path, 200, body);
    auto got = fetch(server.url() + path, c.limit);
    EXPECT_EQ(error_of(got), c.error);
    if (got) {
      EXPECT_EQ(*got, body);
    }
  }
}

TEST(fetch, a_client_that_cannot_be_loaded_is_an_error_of_the_fetch) {
  http_server server;
  server.serve("/page", 200, "page");
  // The three rows fail or succeed at different steps: a library that cannot be opened, one that
  // opens but has none of the client's functions, and the real one.
  struct {
    const char* library;
    const char* error;  // how the error starts; empty: the fetch succeeds
  } cases[] = {
      {"libquorvel-no-such-client.so.4", "HTTP client unavailable: libquorvel-no-such-client.so.4"},
      {"libm.so.6", "HTTP client unavailable: libm.so.6 lacks a function"},
      {k_curl_library, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto got = fetch_through(c.library, server.url() + "/page", 100, 5s);
    // An empty prefix matches any text, so for the last row the check below is what demands
    // success.
    EXPECT_TRUE(error_of(got).starts_with(c.error)) << error_of(got);
    EXPECT_EQ(bool(got), *c.error == 0);
  }
}

TEST(fetch, only_status_200_succeeds) {
  http_server server;
  struct {
    int status;
    const char* error;
  } cases[] = {
      {200, ""}, {204, "HTTP 204"}, {304, "HTTP 304"}, {404, "HTTP 404"}, {500, "HTTP 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status" + std::to_string(c.status);
    // Responses with status 204 and 304 carry no body, so these pages are served empty.
    server.serve(path, c.status, c.status == 204 || c.status == 304 ? "" : "page");
    EXPECT_EQ(error_of(fetch(server.url() + path, 100)), c.error);
  }
}

TEST(fetch, follows_a_redirect_to_a_page_that_answers_200) {
  http_server server;
  server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url() + "/here");
  });
  server.serve("/here", 200, "arrived");
  auto got = fetch(server.url() + "/moved", 100);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "arrived");
  // Both requests reached the server in this order, so the second page was really asked for.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/moved", "/here"}));
}

TEST(fetch, redirects_that_fail) {
  http_server server;
  server.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url() + "/loop");
  });
  server.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    // A client that followed this one would hand back a file of this machine as if it were a page.
    res.set_redirect("file:///etc/hostname");
  });
  for (const char* path : {"/loop", "/file"}) {
    SCOPED_TRACE(path);
    auto got = fetch(server.url() + path, 1000);
    ASSERT_FALSE(got);
    // The error must come from the redirect itself and not be a status report such as "HTTP 302".
    EXPECT_FALSE(got.error().text.starts_with("HTTP ")) << got.error().text;
  }
  // The first request and ten redirects, then the client gives up.
  EXPECT_EQ(std::ranges::count(server.targets(), "/loop"), 11);
}

// The rule both clients follow before each redirect.
TEST(fetch, never_follows_a_redirect_from_https_to_http) {
  // An empty refusal means the redirect may be followed. Only the step from https to http is
  // refused; the scheme is matched in any case, and the message quotes the target as it was
  // written.
  const struct {
    const char* from;
    const char* to;
    const char* refusal;
  } cases[] = {
      {"https://a/x", "http://b/y", "redirect from https to http refused: http://b/y"},
      {"HTTPS://a/x", "Http://a/x", "redirect from https to http refused: Http://a/x"},
      {"https://a/x", "https://b/y", ""},
      {"http://a/x", "https://b/y", ""},
      {"http://a/x", "http://b/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(refused_redirect(c.from, c.to), c.refusal);
  }
}

// A redirect from http to https is followed: here to a loopback port where nothing listens, so
// the fetch ends trying to connect there.
TEST(fetch, follows_a_redirect_from_http_to_https) {
  http_server server;
  server.routes().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:1/");
  });
  auto got = fetch(server.url() + "/up", 100, 5s);
  ASSERT_FALSE(got);
  // The client's message names the address and port it tried, which shows that the redirect was
  // accepted and the connection attempted.
  EXPECT_NE(got.error().text.find("127.0.0.1 port 1"), std::string::npos) << got.error().text;
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/up"});
}

TEST(fetch, sends_only_the_clients_own_headers) {
  http_server server;
  std::set<std::string> names;
  server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    // Runs on the server's thread; the test reads the names only after the fetch has its answer,
    // when this loop is done.
    for (const auto& [name, value] : req.headers)
      names.insert(name);
    res.set_content("ok", "text/plain");
  });
  ASSERT_EQ(error_of(fetch(server.url() + "/", 10)), "");
  // httplib adds the addresses of the connection as pseudo-headers.
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    names.erase(pseudo);
  // The set must match exactly, so a client that began to send a User-Agent, say, would fail here.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host"}));
}

TEST(fetch, stops_reading_a_large_body_once_past_the_limit) {
  http_server server;
  // One gigabyte is only announced in the header. The provider below makes it in chunks of at most
  // 64 KiB, so it is never held in memory.
  constexpr size_t announced = size_t(1) << 30;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<size_t> sent;
  std::atomic<size_t> written{0};
  server.routes().Get("/counted", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        announced, "application/octet-stream",
        [&](size_t, size_t length, httplib::DataSink& sink) {
          std::string chunk(std::min<size_t>(length, 65536), 'x');
          // The write fails once the client has closed the connection, and returning false ends
          // the transfer.
          if (!sink.write(chunk.data(), chunk.size())) return false;
          written += chunk.size();
          return true;
        },
        [&](bool) {
          // Called when the transfer is over, whether it was completed or not. The total is stored
          // under the lock, so the waiting test sees it whole.
          std::lock_guard lock(mutex);
          sent = written.load();
          ended.notify_all();
        });
  });
  EXPECT_EQ(error_of(fetch(server.url() + "/counted", 4096)), "response too large");
  std::unique_lock lock(mutex);
  // The fetch can return before the server notices the closed connection. The predicate also
  // covers the case where the server finished before this wait began.
  ASSERT_TRUE(ended.wait_for(lock, 10s, [&] { return sent.has_value(); }));
  // Socket buffers hold a few megabytes at most; the server gave up far before the gigabyte.
  EXPECT_LT(*sent, size_t(64) << 20);
}

TEST(fetch, honours_the_total_time_limit_while_the_body_trickles) {
  http_server server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // One byte every 50 ms keeps the connection busy, so only a limit on the total time can end
    // the fetch. In 400 ms about 8 bytes arrive, far below the limit of 1000, so size plays no
    // part.
    res.set_chunked_content_provider(
        "text/plain", [start = std::chrono::steady_clock::now()](size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(50ms);
          // Ends the body after 5 s, so a client that ignored its limit would fail the upper bound
          // below instead of hanging the test.
          if (std::chrono::steady_clock::now() - start > 5s) return false;
          return sink.write("x", 1);
        });
  });
  auto begun = std::chrono::steady_clock::now();
  auto got = fetch(server.url() + "/slow", 1000, 400ms);
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text, "");
  // The lower bound shows that the fetch did wait for its limit and did not fail at once; it
  // leaves 50 ms of slack.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST(fetch, passes_on_the_clients_words_for_a_refused_connection) {
  // A port the system just handed out and that nothing listens on any more.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to choose a free one; getsockname then writes the
  // chosen port into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(sock);
  int port = ntohs(address.sin_port);
  auto got = fetch("http://127.0.0.1:" + std::to_string(port) + "/", 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("127.0.0.1"), std::string::npos) << got.error().text;
}

TEST(fetch, refuses_a_self_signed_certificate) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for an hour, so the dates give no reason to refuse the certificate.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key: that
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  httplib::SSLServer server(cert, key);
  // OpenSSL counts references, so the server's context keeps the certificate and key after these
  // are released.
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_TRUE(server.is_valid());
  bool served = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  });
  // Binding before the thread starts makes the port known here.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  // Waits for the accept loop, so that stop later finds a running server and the join can end.
  while (!server.is_running())
    std::this_thread::sleep_for(1ms);
  auto got = fetch("https://127.0.0.1:" + std::to_string(port) + "/", 100);
  // The server is stopped and joined before any assertion: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the program. The join also makes the flag set
  // by the handler visible here.
  server.stop();
  thread.join();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("certificate"), std::string::npos) << got.error().text;
  // The refusal must come during the handshake, before any request reaches the handler.
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace quorvel
