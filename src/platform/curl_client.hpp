#pragma once

// Where the libcurl-based fetch finds its client.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base.hpp"

namespace quorvel {

/// The shared library `fetch` loads on its first request.
inline constexpr const char* k_curl_library = "libcurl.so.4";

/// `fetch` through the client in the shared library `soname`, loaded for this request (for
/// tests of a client that cannot be loaded).
[[nodiscard]] expected<std::string> fetch_through(const char* soname, const std::string& url,
                                                  std::size_t limit,
                                                  std::chrono::milliseconds time);

}  // namespace quorvel
