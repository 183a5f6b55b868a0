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

/// Serves GET and HEAD of /metrics from the latest published snapshot, on threads of its own;
/// every other path is 404 and every other method 405. Requests are bounded in size, time and
/// number; nothing else is served.
class exporter {
 public:
  /// Binds the endpoint and starts serving. Port 0 takes any free port (see `port`). Fails with
  /// the platform's reason (a port in use, an address that is not this machine's).
  [[nodiscard]] static expected<std::unique_ptr<exporter>> start(const endpoint& where);

  /// Stops listening at once. Requests in progress finish on their own threads, within their
  /// time limits, without holding up the caller.
  virtual ~exporter() = default;

  /// Makes `s` the snapshot that the next requests render. Never waits for a request.
  virtual void publish(std::shared_ptr<const snapshot> s) = 0;

  /// The bound port.
  virtual std::uint16_t port() const = 0;
};

/// Publishes snapshots of the monitor to an exporter from the loop's thread: after every tick,
/// and after other changes at most every `spacing`, so that a burst of results costs at most a
/// few snapshots between two ticks.
class snapshot_feed {
 public:
  explicit snapshot_feed(exporter& out,
                         std::chrono::milliseconds spacing = std::chrono::milliseconds(100))
      : out_(out), spacing_(spacing) {}

  void changed(const monitor& m, steady_time now, bool tick);

 private:
  exporter& out_;
  std::chrono::milliseconds spacing_;
  std::optional<steady_time> last_;
};

}  // namespace quorvel
