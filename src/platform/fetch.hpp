#pragma once

// The HTTP client: one bounded GET.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base.hpp"

namespace quorvel {

/// Total time limit of one request: connecting, redirects, headers and body.
inline constexpr std::chrono::milliseconds k_fetch_time = std::chrono::seconds(35);

/// One GET of an absolute http or https URL with the client's default certificate checks and
/// redirect handling and no headers of our own. Only status 200 succeeds ("HTTP 404" otherwise);
/// the body is read to at most `limit` + 1 bytes and never further ("response too large" when
/// it is longer than `limit`). Transport and read errors come back in the client's words.
/// `time` bounds the whole request. Safe to call from any thread.
[[nodiscard]] expected<std::string> fetch(const std::string& url, std::size_t limit,
                                          std::chrono::milliseconds time = k_fetch_time);

}  // namespace quorvel
