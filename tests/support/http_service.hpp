#pragma once

// A real HTTP server on loopback for the tests of the HTTP client and of the jobs that use it.

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::test {

using namespace std::chrono_literals;

// Proxy settings would send the test's requests off this machine.
class no_proxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
  }
};
inline const auto* const k_no_proxy = ::testing::AddGlobalTestEnvironment(new no_proxy);

/// An httplib server on an ephemeral port of 127.0.0.1 that records each request target.
class http_server {
 public:
  http_server() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not started yet.
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~http_server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  /// Answers `path` with a fixed status and body.
  void serve(const std::string& path, int status, std::string body) {
    server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

/// The error text of an outcome; empty when it succeeded.
std::string error_of(const auto& outcome) {
  return outcome ? "" : outcome.error().text;
}

}  // namespace quorvel::test
