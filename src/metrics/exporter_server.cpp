#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "metrics/exporter.hpp"
#include "metrics/http_server.hpp"
#include "metrics/status_page.hpp"
#include "metrics/web_files.hpp"
#include "platform/tcp.hpp"

namespace quorvel {

namespace {

constexpr const char* k_content_type = "text/plain; version=0.0.4; charset=utf-8";

/// The snapshots that requests render. Requests in progress hold it, so they outlive the
/// exporter object.
class pages {
 public:
  pages(std::chrono::milliseconds patience, exporter::clock now)
      : patience_(patience), now_(std::move(now)) {}

  /// The newest snapshot when it is younger than a tick; otherwise waits, at most `patience`,
  /// for one published after the call, and then the newest.
  std::shared_ptr<const snapshot> next() {
    std::unique_lock lock(mutex_);
    steady_time now = now_();
    asked_ = now.time_since_epoch().count();
    if (latest_ && now - published_at_ < exporter::k_fresh) return latest_;
    std::uint64_t seen = generation_;
    ++waiting_;
    fresh_.wait_for(lock, patience_, [&] { return generation_ != seen || stopping_; });
    --waiting_;
    return latest_;
  }

  void publish(std::shared_ptr<const snapshot> s) {
    std::shared_ptr<const snapshot> old;  // let go of outside the lock
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(latest_, std::move(s));
      published_at_ = now_();
      ++generation_;
    }
    fresh_.notify_all();
  }

  /// Lets every waiting request go on with the latest snapshot, now and from now on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    fresh_.notify_all();
  }

  bool wanted() const { return waiting_ > 0; }

  bool followed() const {
    auto asked = asked_.load();
    return asked != k_never &&
           now_() - steady_time(steady_time::duration(asked)) < exporter::k_followed;
  }

 private:
  static constexpr steady_time::rep k_never = std::numeric_limits<steady_time::rep>::min();

  const std::chrono::milliseconds patience_;
  const exporter::clock now_;
  std::mutex mutex_;
  std::condition_variable fresh_;
  std::shared_ptr<const snapshot> latest_;
  steady_time published_at_{};    ///< when `latest_` was published
  std::uint64_t generation_ = 0;  ///< snapshots published so far
  bool stopping_ = false;
  std::atomic<int> waiting_ = 0;                   ///< requests waiting for a fresh snapshot
  std::atomic<steady_time::rep> asked_ = k_never;  ///< when the last request came
};

http::answer text(int status, std::string body) {
  http::answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// What every answer says of itself: a browser takes it for what its type says, runs and loads
// nothing but files of this server (no script or style inside a page), and tells no other site
// where a link from it was followed.
void secure(http::answer& a) {
  a.fields.emplace_back("X-Content-Type-Options", "nosniff");
  a.fields.emplace_back("Referrer-Policy", "no-referrer");
  a.fields.emplace_back("Content-Security-Policy", "default-src 'self'");
}

const web_file* web_file_at(std::string_view path) {
  for (const web_file& f : web_files())
    if (f.path == path) return &f;
  return nullptr;
}

// The answer from the latest snapshot: the Prometheus page for /metrics, else the status
// document.
http::answer from_snapshot(pages& p, std::string_view path) {
  auto page = p.next();
  if (!page) return text(503, "starting\n");
  if (path == "/metrics") {
    http::answer a = text(200, render(*page, std::chrono::steady_clock::now()));
    a.content_type = k_content_type;
    return a;
  }
  http::answer a = text(200, status_json(*page, moment::now()));
  a.content_type = "application/json";
  a.fields.emplace_back("Cache-Control", "no-store");
  return a;
}

/// GET and HEAD of /metrics, /api/v1/status and the status page's files; 404 for every other
/// path, 405 for other methods.
http::answer route(pages& p, const http::request& r) {
  const web_file* file = web_file_at(r.path);
  bool snapshot_path = r.path == "/metrics" || r.path == "/api/v1/status";
  if (!file && !snapshot_path) return text(404, "not found\n");
  if (r.method != "GET" && r.method != "HEAD") {
    http::answer a = text(405, "method not allowed\n");
    a.allow = "GET, HEAD";
    return a;
  }
  if (snapshot_path) return from_snapshot(p, r.path);
  http::answer a = text(200, std::string(file->body));
  a.content_type = std::string(file->type);
  return a;
}

http::answer respond(pages& p, const http::request& r) {
  http::answer a = route(p, r);
  secure(a);
  return a;
}

class http_exporter final : public exporter {
 public:
  http_exporter(std::shared_ptr<pages> p, std::unique_ptr<http::server> s)
      : pages_(std::move(p)), server_(std::move(s)) {}

  ~http_exporter() override {
    pages_->stop();
    server_.reset();
  }

  void publish(std::shared_ptr<const snapshot> s) override { pages_->publish(std::move(s)); }

  bool wanted() const override { return pages_->wanted(); }

  bool followed() const override { return pages_->followed(); }

  std::uint16_t port() const override { return server_->port(); }

 private:
  std::shared_ptr<pages> pages_;
  std::unique_ptr<http::server> server_;
};

}  // namespace

expected<std::unique_ptr<exporter>> exporter::start(const endpoint& where,
                                                    std::chrono::milliseconds patience, clock now) {
  auto listening = tcp::listen(where.address, where.port);
  if (!listening) return std::unexpected(listening.error());
  auto p = std::make_shared<pages>(patience, std::move(now));
  auto s = http::server::start(std::move(*listening),
                               [p](const http::request& r) { return respond(*p, r); });
  return std::make_unique<http_exporter>(p, std::move(s));
}

}  // namespace quorvel
