/*
 * Parses ADDR:PORT text into an endpoint, and hands each new snapshot to the exporter while
 * keeping it as the base for the next one.
 */
#include "metrics/exporter.hpp"

#include <charconv>

#include "core/network.hpp"

namespace quorvel {

expected<endpoint> parse_endpoint(std::string_view text) {
  auto bad = [&] {
    return fail(
        "-metrics needs ADDR:PORT: an IPv4 address and a port from 1 to 65535, such as "
        "127.0.0.1:" +
        std::to_string(k_metrics_port));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view address = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  if (!parse_ipv4(address)) return bad();
  // At most five digits always fit `unsigned`, so 99999 parses and then fails the range check.
  // from_chars would take "080" as 80; the first-digit test refuses it, and port 0 too.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0') return bad();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
    return bad();
  return endpoint{std::string(address), std::uint16_t(port)};
}

void snapshot_feed::publish(const monitor& m) {
  published_ = std::make_shared<const snapshot>(take_snapshot(m, published_.get()));
  out_.publish(published_);
}

}  // namespace quorvel
