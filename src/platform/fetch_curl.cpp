// fetch on libcurl, loaded when the first request is made. Most runs never fetch (-version,
// -list, -demo, -local), and the library's dependency tree (TLS, Kerberos, LDAP, SSH and more)
// costs every run start-up time and private memory when it is linked.

// Only the types and constants of the headers are used: every function comes from the loaded
// library.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/curl_client.hpp"
#include "platform/fetch.hpp"

namespace quorvel {

namespace {

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

// The library's functions this file uses.
struct curl_api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

template <class F>
bool look_up(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(library, name));
  return f != nullptr;
}

// Loads `soname` and finds every function, then initialises the library once. The library
// stays loaded for the rest of the run.
expected<curl_api> load(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("HTTP client unavailable: ") + (why ? why : soname));
  }
  curl_api api{};
  if (!look_up(library, "curl_global_init", api.global_init) ||
      !look_up(library, "curl_easy_init", api.easy_init) ||
      !look_up(library, "curl_easy_cleanup", api.easy_cleanup) ||
      !look_up(library, "curl_easy_setopt", api.easy_setopt) ||
      !look_up(library, "curl_easy_getinfo", api.easy_getinfo) ||
      !look_up(library, "curl_easy_perform", api.easy_perform) ||
      !look_up(library, "curl_easy_strerror", api.easy_strerror)) {
    ::dlclose(library);
    return fail(std::string("HTTP client unavailable: ") + soname + " lacks a function");
  }
  // Not thread-safe on every build: callers load under a lock.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return fail("HTTP client unavailable: " + std::string(soname) + " did not initialise");
  }
  return api;
}

// The library named by the build, loaded on the first request; a failed load is tried again
// by the next request.
expected<const curl_api*> client() {
  static std::mutex mutex;
  static std::optional<curl_api> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = load(k_curl_library);
    if (!api) return std::unexpected(api.error());
    loaded = *api;
  }
  return &*loaded;
}

// One transfer's state, shared with the write callback.
struct transfer {
  const curl_api* api = nullptr;
  CURL* curl = nullptr;
  std::size_t limit = 0;
  std::string body;
  long refused = 0;  // status of a response stopped before its body
  bool too_large = false;
};

long status(const curl_api& api, CURL* curl) {
  long code = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Called with each piece of the response's body. Stops the transfer at the first piece of a
// response other than 200 (a redirect is followed by `fetch_with`), and as soon as the body
// outgrows the limit, so memory stays within the limit whatever length the server announces.
size_t take(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<transfer*>(user);
  if (size == 0) return 0;
  if (long code = status(*t.api, t.curl); code != 200) {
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

void configure(const curl_api& api, CURL* curl, const std::string& url,
               std::chrono::milliseconds time, transfer& t, char* message) {
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  // Worker threads: no signals for time limits.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean no limit at all.
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(time.count())));
  // Redirects are followed by `fetch_with`, which looks at each target first.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A plain HTTP client: never file://, ftp:// or others.
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, take);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

// One request, up to its status and, for a redirect, its target.
struct response {
  long status = 0;
  std::string location;  ///< the absolute target of a redirect; empty for none
  std::string body;
};

expected<response> request(const curl_api& api, const std::string& url, std::size_t limit,
                           std::chrono::milliseconds time) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return fail("HTTP client unavailable");
  transfer t;
  t.api = &api;
  t.curl = curl.get();
  t.limit = limit;
  char message[CURL_ERROR_SIZE] = {};
  configure(api, curl.get(), url, time, t, message);
  CURLcode code = api.easy_perform(curl.get());
  response r;
  r.status = status(api, curl.get());
  const char* target = nullptr;
  if (is_redirect(r.status) &&
      api.easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
      target != nullptr) {
    r.location = target;
    return r;
  }
  if (t.refused) return fail("HTTP " + std::to_string(t.refused));
  if (t.too_large) return fail("response too large");
  if (code != CURLE_OK) return fail(message[0] ? message : api.easy_strerror(code));
  r.body = std::move(t.body);
  return r;
}

expected<std::string> fetch_with(const curl_api& api, const std::string& url, std::size_t limit,
                                 std::chrono::milliseconds time) {
  constexpr int k_redirects = 10;
  auto deadline = std::chrono::steady_clock::now() + time;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("operation timed out");
    auto r = request(api, current, limit, left);
    if (!r) return std::unexpected(r.error());
    if (r->location.empty()) {
      if (r->status != 200) return fail("HTTP " + std::to_string(r->status));
      return std::move(r->body);
    }
    if (hop == k_redirects) return fail("too many redirects (" + std::to_string(k_redirects) + ")");
    if (std::string why = refused_redirect(current, r->location); !why.empty()) return fail(why);
    current = r->location;
  }
}

}  // namespace

expected<std::string> fetch(const std::string& url, std::size_t limit,
                            std::chrono::milliseconds time) {
  auto api = client();
  if (!api) return std::unexpected(api.error());
  return fetch_with(**api, url, limit, time);
}

expected<std::string> fetch_through(const char* soname, const std::string& url, std::size_t limit,
                                    std::chrono::milliseconds time) {
  auto api = load(soname);
  if (!api) return std::unexpected(api.error());
  return fetch_with(*api, url, limit, time);
}

}  // namespace quorvel
