#include <sys/socket.h>

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "exporter.hpp"
#include "platform/posix.hpp"

namespace quorvel {

namespace {

using namespace std::chrono_literals;

// Limits of the server: connections served at once and accepted connections waiting for a
// worker; beyond them the listening socket's backlog fills and further clients wait or fail.
constexpr size_t k_workers = 4;
constexpr size_t k_waiting = 16;
constexpr auto k_read_limit = 5s;
constexpr auto k_write_limit = 5s;
constexpr time_t k_keep_alive_seconds = 5;
constexpr size_t k_keep_alive_requests = 100;
constexpr const char* k_content_type = "text/plain; version=0.0.4; charset=utf-8";

/// Worker threads fed by a bounded queue. The accepting thread waits while the queue is full,
/// which bounds the connections held in memory.
class bounded_pool final : public httplib::TaskQueue {
 public:
  bounded_pool() {
    for (size_t i = 0; i < k_workers; ++i)
      threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < k_waiting; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
      t.join();
  }

 private:
  void work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      room_.notify_one();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

/// What the serving threads share. The listening thread holds it until it ends, so requests in
/// progress outlive the exporter object.
struct shared_state {
  explicit shared_state(std::chrono::milliseconds p) : patience(p) {}

  httplib::Server http;
  const std::chrono::milliseconds patience;
  std::mutex mutex;
  std::condition_variable fresh;
  std::shared_ptr<const snapshot> latest;
  std::uint64_t generation = 0;  ///< snapshots published so far
  bool stopping = false;
  std::atomic<int> waiting = 0;  ///< requests waiting for a fresh snapshot

  /// Waits, at most `patience`, for a snapshot published after the call; the latest one.
  std::shared_ptr<const snapshot> next() {
    std::unique_lock lock(mutex);
    std::uint64_t seen = generation;
    ++waiting;
    fresh.wait_for(lock, patience, [&] { return generation != seen || stopping; });
    --waiting;
    return latest;
  }
};

void configure(shared_state& s) {
  httplib::Server& h = s.http;
  h.new_task_queue = [] { return new bounded_pool; };
  h.set_address_family(AF_INET);
  // Plain address reuse only: the library's default would let a second program share the port.
  h.set_socket_options([](auto sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  h.set_read_timeout(k_read_limit);
  h.set_write_timeout(k_write_limit);
  h.set_keep_alive_timeout(k_keep_alive_seconds);
  h.set_keep_alive_max_count(k_keep_alive_requests);
  h.set_payload_max_length(1024);
  h.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/metrics") {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("method not allowed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // HEAD is answered by the GET handler, without the body.
  h.Get("/metrics", [&s](const httplib::Request&, httplib::Response& res) {
    auto page = s.next();
    if (!page) {
      res.status = 503;
      res.set_content("starting\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(render(*page, std::chrono::steady_clock::now()), k_content_type);
  });
}

class http_exporter final : public exporter {
 public:
  http_exporter(std::shared_ptr<shared_state> s, std::uint16_t port)
      : state_(std::move(s)), port_(port) {}

  ~http_exporter() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->fresh.notify_all();
    state_->http.stop();
  }

  void publish(std::shared_ptr<const snapshot> s) override {
    std::shared_ptr<const snapshot> old;  // let go of outside the lock
    {
      std::lock_guard lock(state_->mutex);
      old = std::exchange(state_->latest, std::move(s));
      ++state_->generation;
    }
    state_->fresh.notify_all();
  }

  bool wanted() const override { return state_->waiting > 0; }

  std::uint16_t port() const override { return port_; }

 private:
  std::shared_ptr<shared_state> state_;
  std::uint16_t port_;
};

}  // namespace

expected<std::unique_ptr<exporter>> exporter::start(const endpoint& where,
                                                    std::chrono::milliseconds patience) {
  auto s = std::make_shared<shared_state>(patience);
  configure(*s);
  std::string name = where.address + ":" + std::to_string(where.port);
  // Numeric forms only: the address is never looked up.
  errno = 0;
  int port = where.port;
  bool bound = where.port == 0
                   ? (port = s->http.bind_to_any_port(where.address, AI_NUMERICHOST)) > 0
                   : s->http.bind_to_port(where.address, where.port, AI_NUMERICHOST);
  if (!bound) {
    if (errno == 0) return fail("cannot serve metrics on " + name);
    return fail_errno("listen", name);
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([s, ended] {
    s->http.listen_after_bind();
    *ended = true;
  }).detach();
  // Stopping only works once the server runs, so wait for that before handing it out.
  while (!s->http.is_running()) {
    if (*ended) return fail("cannot serve metrics on " + name);
    std::this_thread::sleep_for(1ms);
  }
  return std::make_unique<http_exporter>(s, std::uint16_t(port));
}

}  // namespace quorvel
