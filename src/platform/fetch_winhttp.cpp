// fetch on WinHTTP.

#include "platform/windows.hpp"

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/fetch.hpp"

namespace quorvel {

namespace {

using std::chrono::steady_clock;

constexpr int k_redirects = 10;

// WinHTTP is no KnownDLL: imported by name, a winhttp.dll beside a downloaded program would run
// in its place. Its functions come from the system folder alone, looked up once.
struct winhttp_library {
  template <class F>
  static F* function(const char* name) {
    return system_function<F>(L"winhttp.dll", name);
  }
  decltype(::WinHttpCloseHandle)* close_handle =
      function<decltype(::WinHttpCloseHandle)>("WinHttpCloseHandle");
  decltype(::WinHttpConnect)* connect = function<decltype(::WinHttpConnect)>("WinHttpConnect");
  decltype(::WinHttpCrackUrl)* crack_url = function<decltype(::WinHttpCrackUrl)>("WinHttpCrackUrl");
  decltype(::WinHttpOpen)* open = function<decltype(::WinHttpOpen)>("WinHttpOpen");
  decltype(::WinHttpOpenRequest)* open_request =
      function<decltype(::WinHttpOpenRequest)>("WinHttpOpenRequest");
  decltype(::WinHttpQueryDataAvailable)* query_data_available =
      function<decltype(::WinHttpQueryDataAvailable)>("WinHttpQueryDataAvailable");
  decltype(::WinHttpQueryHeaders)* query_headers =
      function<decltype(::WinHttpQueryHeaders)>("WinHttpQueryHeaders");
  decltype(::WinHttpReadData)* read_data = function<decltype(::WinHttpReadData)>("WinHttpReadData");
  decltype(::WinHttpReceiveResponse)* receive_response =
      function<decltype(::WinHttpReceiveResponse)>("WinHttpReceiveResponse");
  decltype(::WinHttpSendRequest)* send_request =
      function<decltype(::WinHttpSendRequest)>("WinHttpSendRequest");
  decltype(::WinHttpSetOption)* set_option =
      function<decltype(::WinHttpSetOption)>("WinHttpSetOption");
  decltype(::WinHttpSetTimeouts)* set_timeouts =
      function<decltype(::WinHttpSetTimeouts)>("WinHttpSetTimeouts");
  bool complete() const {
    return close_handle && connect && crack_url && open && open_request && query_data_available &&
           query_headers && read_data && receive_response && send_request && set_option &&
           set_timeouts;
  }
};

const winhttp_library& http() {
  static const winhttp_library library;
  return library;
}

struct internet_deleter {
  void operator()(void* handle) const { http().close_handle(handle); }
};
using internet = std::unique_ptr<void, internet_deleter>;

// One request target: where to connect and what to ask for.
struct target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

// Words for the failures a fetch meets, for systems whose WinHTTP carries no message table.
constexpr std::pair<DWORD, const char*> k_words[] = {
    {ERROR_WINHTTP_TIMEOUT, "operation timed out"},
    {ERROR_WINHTTP_INVALID_URL, "invalid URL"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unsupported URL scheme"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "could not resolve the host name"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "connection reset or aborted"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid server response"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "operation cancelled"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "TLS handshake failed"},
    {ERROR_WINHTTP_SECURE_FAILURE, "TLS certificate check failed"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "TLS certificate from an untrusted authority"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "TLS certificate for another host name"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "TLS certificate expired or not yet valid"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "invalid TLS certificate"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "TLS certificate revoked"},
    {WSAETIMEDOUT, "operation timed out"},
    {WSAECONNRESET, "connection reset by the server"},
    {WSAECONNREFUSED, "connection refused"},
};

std::string winhttp_message(DWORD code) {
  std::string text = system_message(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (text != "error " + std::to_string(code)) {
    return text;
  }
  for (const auto& [known, words] : k_words) {
    if (known == code) {
      return words;
    }
  }
  // Socket errors come through unchanged; the system has words for those.
  return system_message(code);
}

expected<target> split(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!http().crack_url(wide.c_str(), DWORD(wide.size()), 0, &parts)) {
    return fail(url + ": " + winhttp_message(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail(url + ": only http and https are allowed");
  }
  target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty() || t.path[0] != L'/') {
    t.path.insert(0, L"/");
  }
  return t;
}

// What remains of the total time, for WinHTTP's per-phase limits (where 0 would mean none).
int remaining_ms(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return int(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
}

// WinHTTP bounds each phase of a call (name lookup, connect, send, receive) on its own, never
// the whole request; so before every call each phase gets what is left of the total.
bool bound(HINTERNET request, steady_clock::time_point deadline) {
  int left = remaining_ms(deadline);
  if (left <= 0) {
    ::SetLastError(ERROR_WINHTTP_TIMEOUT);
    return false;
  }
  DWORD response = DWORD(left);
  return http().set_timeouts(request, left, left, left, left) &&
         http().set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                           sizeof response);
}

std::unexpected<error> failure(const target& where) {
  DWORD code = ::GetLastError();
  return fail(narrow(where.host) + ":" + std::to_string(where.port) + ": " + winhttp_message(code));
}

DWORD status_of(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  http().query_headers(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                       WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// The Location header; empty when there is none.
std::string location_of(HINTERNET request) {
  DWORD size = 0;
  http().query_headers(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                       WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return {};
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!http().query_headers(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return narrow(text);
}

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange with the server, up to the response headers. Redirects are left to the caller.
struct exchange {
  internet connection;
  internet request;
  DWORD status = 0;
};

expected<exchange> send(HINTERNET session, const target& where, steady_clock::time_point deadline) {
  exchange x;
  x.connection.reset(http().connect(session, where.host.c_str(), where.port, 0));
  if (!x.connection) {
    return failure(where);
  }
  x.request.reset(http().open_request(x.connection.get(), L"GET", where.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      where.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!x.request) {
    return failure(where);
  }
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!http().set_option(x.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                         sizeof no_redirects) ||
      !bound(x.request.get(), deadline) ||
      !http().send_request(x.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                           WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !bound(x.request.get(), deadline) || !http().receive_response(x.request.get(), nullptr)) {
    return failure(where);
  }
  x.status = status_of(x.request.get());
  return x;
}

// Reads the body, never more than `limit` + 1 bytes. Each read asks only for what has
// arrived, since a read for more may wait for the rest instead of returning what is there.
expected<std::string> read_body(HINTERNET request, const target& where, std::size_t limit,
                                steady_clock::time_point deadline) {
  std::string body;
  while (body.size() <= limit) {
    DWORD available = 0;
    if (!bound(request, deadline) || !http().query_data_available(request, &available)) {
      return failure(where);
    }
    if (available == 0) {
      return body;
    }
    std::size_t want = std::min<std::size_t>(available, limit + 1 - body.size());
    std::size_t start = body.size();
    body.resize(start + want);
    DWORD got = 0;
    if (!http().read_data(request, body.data() + start, DWORD(want), &got)) {
      return failure(where);
    }
    body.resize(start + got);
    if (got == 0) {
      return body;
    }
  }
  return fail("response too large");
}

}  // namespace

std::string redirect_url(std::string_view base, std::string_view location) {
  auto scheme_end = location.find(':');
  bool absolute = scheme_end != std::string_view::npos &&
                  location.find_first_of("/?#") > scheme_end && scheme_end > 0;
  if (absolute) {
    return std::string(location);
  }
  std::size_t authority = base.find("//");
  authority = authority == std::string_view::npos ? 0 : authority + 2;
  if (location.starts_with("//")) {
    return std::string(base.substr(0, authority - 2)) + std::string(location);
  }
  std::size_t path = base.find_first_of("/?#", authority);
  std::string_view origin = base.substr(0, path);
  if (location.starts_with('/')) {
    return std::string(origin) + std::string(location);
  }
  // A relative path replaces the last segment of the base's path.
  std::string_view base_path =
      path == std::string_view::npos ? std::string_view("/") : base.substr(path);
  base_path = base_path.substr(0, base_path.find_first_of("?#"));
  if (location.starts_with('?')) {
    return std::string(origin) + std::string(base_path) + std::string(location);
  }
  std::size_t last = base_path.rfind('/');
  std::string_view folder = last == std::string_view::npos ? "/" : base_path.substr(0, last + 1);
  return std::string(origin) + std::string(folder) + std::string(location);
}

expected<std::string> fetch(const std::string& url, std::size_t limit,
                            std::chrono::milliseconds time) {
  auto deadline = steady_clock::now() + time;
  if (!http().complete()) return fail("HTTP client unavailable: winhttp.dll is missing");
  // No user agent: the request carries only the client's own headers. The proxy is the one the
  // user's settings name (automatic detection, a configuration script or a fixed proxy), as in
  // a browser. A WinHTTP that has no automatic proxy (before Windows 8.1) takes the machine's.
  internet session(http().open(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session && ::GetLastError() == ERROR_INVALID_PARAMETER)
    session.reset(http().open(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return fail("HTTP client unavailable: " + winhttp_message(::GetLastError()));
  }
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto where = split(current);
    if (!where) {
      return std::unexpected(where.error());
    }
    auto x = send(session.get(), *where, deadline);
    if (!x) {
      return std::unexpected(x.error());
    }
    std::string location = is_redirect(x->status) ? location_of(x->request.get()) : "";
    if (location.empty()) {
      if (x->status != 200) {
        return fail("HTTP " + std::to_string(x->status));
      }
      return read_body(x->request.get(), *where, limit, deadline);
    }
    if (hop == k_redirects) {
      return fail("too many redirects (" + std::to_string(k_redirects) + ")");
    }
    std::string next = redirect_url(current, location);
    if (std::string why = refused_redirect(current, next); !why.empty()) return fail(why);
    current = next;
  }
}

}  // namespace quorvel
