#pragma once

// The HTTP client: one bounded GET.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base.hpp"

namespace quorvel {

/// Total time limit of one request: connecting, redirects, headers and body.
inline constexpr std::chrono::milliseconds k_fetch_time = std::chrono::seconds(35);

/// One GET of an absolute http or https URL with the client's default certificate checks and
/// redirect handling (at most 10, never from https to plain http) and no headers of our own. Only
/// status 200 succeeds ("HTTP 404" otherwise); the body is read to at most `limit` + 1 bytes and
/// never further ("response too large" when it is longer than `limit`). Transport and read errors
/// come back in the client's words. `time` bounds the whole request. Safe to call from any thread.
[[nodiscard]] expected<std::string> fetch(const std::string& url, std::size_t limit,
                                          std::chrono::milliseconds time = k_fetch_time);

/// Why the fetch does not follow a redirect from `from` to `to` (both absolute URLs), or empty
/// when it may: a request made over https never goes on in plain http, where anyone on the way
/// could read and change it ("redirect from https to http refused: TO").
inline std::string refused_redirect(std::string_view from, std::string_view to) {
  auto scheme = [](std::string_view url) {
    std::string s(url.substr(0, url.find(':')));
    for (char& c : s)
      c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return s;
  };
  if (scheme(from) == "https" && scheme(to) == "http")
    return "redirect from https to http refused: " + std::string(to);
  return {};
}

}  // namespace quorvel
