// fetch on libcurl.

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/fetch.hpp"

namespace quorvel {

namespace {

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

struct easy_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using easy = std::unique_ptr<CURL, easy_deleter>;

// One transfer's state, shared with the write callback.
struct transfer {
  CURL* curl = nullptr;
  std::size_t limit = 0;
  std::string body;
  long refused = 0;  // status of a response stopped before its body
  bool too_large = false;
};

long status(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Called with each piece of the final response's body. Stops the transfer at the first piece
// of a response other than 200, and as soon as the body outgrows the limit, so memory stays
// within the limit whatever length the server announces.
size_t take(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<transfer*>(user);
  if (size == 0) return 0;
  if (long code = status(t.curl); code != 200) {
    t.refused = code;
    return CURL_WRITEFUNC_ERROR;
  }
  if (size > t.limit - t.body.size()) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.body.append(data, size);
  return size;
}

// curl_global_init is not thread-safe on every build; run it once before the first handle.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void configure(CURL* curl, const std::string& url, std::chrono::milliseconds time, transfer& t,
               char* message) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  // Worker threads: no signals for time limits.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean no limit at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(time.count())));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A plain HTTP client: never file://, ftp:// or others, not even through a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

}  // namespace

expected<std::string> fetch(const std::string& url, std::size_t limit,
                            std::chrono::milliseconds time) {
  init_once();
  easy curl(curl_easy_init());
  if (!curl) return fail("HTTP client unavailable");
  transfer t;
  t.curl = curl.get();
  t.limit = limit;
  char message[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, time, t, message);
  CURLcode code = curl_easy_perform(curl.get());
  if (t.refused) return fail("HTTP " + std::to_string(t.refused));
  if (t.too_large) return fail("response too large");
  if (code != CURLE_OK) return fail(message[0] ? message : curl_easy_strerror(code));
  if (long s = status(curl.get()); s != 200) return fail("HTTP " + std::to_string(s));
  return std::move(t.body);
}

}  // namespace quorvel
