#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "metrics/page.hpp"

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
/// The snapshot handshake: the loop alone takes snapshots (`snapshot_feed`) and hands each one,
/// whole and immutable, to `publish`, which swaps it in as the newest under the exporter's lock
/// and notes when that was; a request only ever renders a snapshot it holds, so a page is never
/// half-updated. A request for /metrics or /api/v1/status answers at once from the newest
/// snapshot when it was published less than one tick (`k_fresh`) ago. Otherwise it counts
/// itself as waiting (`wanted`), and the loop publishes after its next message; the request
/// renders that one, or after `patience` the newest it has. While requests keep coming (one
/// within `k_followed`), the loop also publishes on every tick (`followed`), so a scraper at
/// its usual pace finds a snapshot younger than a tick and never waits; a session nobody
/// scrapes takes no snapshots.
class exporter {
 public:
  /// The age up to which the newest snapshot answers a request at once: one tick.
  static constexpr std::chrono::milliseconds k_fresh{1000};
  /// How long after a request the loop keeps publishing on every tick.
  static constexpr std::chrono::minutes k_followed{5};
  /// The clock of snapshot ages; tests pass one of their own.
  using clock = std::function<steady_time()>;

  /// Binds the endpoint and starts serving. Port 0 takes any free port (see `port`). Fails with
  /// the platform's reason (a port in use, an address that is not this machine's).
  [[nodiscard]] static expected<std::unique_ptr<exporter>> start(
      const endpoint& where, std::chrono::milliseconds patience = std::chrono::seconds(2),
      clock now = std::chrono::steady_clock::now);

  /// Stops listening at once and lets waiting requests answer from the latest snapshot.
  /// Requests in progress finish on their own threads, within their time limits, without
  /// holding up the caller.
  virtual ~exporter() = default;

  /// Makes `s` the snapshot that requests render, and wakes the ones waiting. Never waits for
  /// a request.
  virtual void publish(std::shared_ptr<const snapshot> s) = 0;

  /// True while a request waits for a snapshot newer than the latest one.
  virtual bool wanted() const = 0;

  /// True while requests for snapshots come: the last one came within `k_followed`.
  virtual bool followed() const = 0;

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
  /// Publishes a snapshot of `m` when a request waits for one, or on a tick while requests
  /// come; otherwise does nothing.
  void changed(const monitor& m, bool tick = false) {
    if (out_.wanted() || (tick && out_.followed())) publish(m);
  }

 private:
  exporter& out_;
  std::shared_ptr<const snapshot> published_;
};

}  // namespace quorvel
