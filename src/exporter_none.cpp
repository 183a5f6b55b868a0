#include "exporter.hpp"

namespace quorvel {

// Builds without an HTTP server library have no exporter; -metrics fails at start-up.
expected<std::unique_ptr<exporter>> exporter::start(const endpoint&, std::chrono::milliseconds) {
  return fail("-metrics is not available in this build");
}

}  // namespace quorvel
