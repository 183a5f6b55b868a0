#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base.hpp"
#include "metrics_page.hpp"
#include "monitor.hpp"

namespace quorvel {

/// The port the documentation suggests for -metrics: outside the block of the Prometheus
/// project's list of exporter ports, away from Prometheus' own ports and from the ephemeral
/// ranges of Linux and Windows.
inline constexpr std::uint16_t k_metrics_port = 19120;

/// Where the page is served: an IPv4 address and a port.
struct endpoint {
  std::string address;
  std::uint16_t port = 0;
};

/// Strict "a.b.c.d:port" text (dotted quad without leading zeros, port 1 to 65535).
[[nodiscard]] expected<endpoint> parse_endpoint(std::string_view text);

/// Serves GET and HEAD of /metrics, of the status document /api/v1/status and of the status
/// page's files (/ and what it loads) on threads of its own; every other path is 404 and every
/// other method 405. Requests are bounded in size, time and number; nothing else is served.
///
/// A request for /metrics or /api/v1/status asks for a fresh snapshot (`wanted`) and waits for the loop to publish one, at
/// most `patience`; then it renders the latest snapshot it has. The loop only publishes while a
/// request waits, so a session nobody scrapes pays nothing, and a page shows the state of the
/// loop's next message or tick after the request came in.
class exporter {
 public:
  /// Binds the endpoint and starts serving. Port 0 takes any free port (see `port`). Fails with
  /// the platform's reason (a port in use, an address that is not this machine's).
  [[nodiscard]] static expected<std::unique_ptr<exporter>> start(
      const endpoint& where, std::chrono::milliseconds patience = std::chrono::seconds(2));

  /// Stops listening at once and lets waiting requests answer from the latest snapshot.
  /// Requests in progress finish on their own threads, within their time limits, without
  /// holding up the caller.
  virtual ~exporter() = default;

  /// Makes `s` the snapshot that requests render, and wakes the ones waiting. Never waits for
  /// a request.
  virtual void publish(std::shared_ptr<const snapshot> s) = 0;

  /// True while a request waits for a snapshot newer than the latest one.
  virtual bool wanted() const = 0;

  /// The bound port.
  virtual std::uint16_t port() const = 0;
};

/// Feeds an exporter from the loop's thread. Devices that did not change are shared with the
/// snapshot published before.
class snapshot_feed {
 public:
  explicit snapshot_feed(exporter& out) : out_(out) {}

  /// Publishes a snapshot of `m` now.
  void publish(const monitor& m);
  /// Publishes a snapshot of `m` when a request waits for one; otherwise does nothing.
  void changed(const monitor& m) {
    if (out_.wanted()) publish(m);
  }

 private:
  exporter& out_;
  std::shared_ptr<const snapshot> published_;
};

}  // namespace quorvel
