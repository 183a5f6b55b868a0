#include "http.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace quorvel::http {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters of a token: method names and field names.
bool is_tchar(char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_tchar);
}

// Field values may hold visible characters, spaces, tabs and bytes above ASCII; never controls.
bool is_value_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Cuts the next line off `text`: up to a LF, without it and without one CR before it.
std::string_view next_line(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Calls `each` with every element of a comma-separated list, blanks around it trimmed.
template <class Each>
void for_each_element(std::string_view list, Each each) {
  for (;;) {
    std::size_t comma = list.find(',');
    each(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Decimal digits to a number that saturates instead of wrapping; nothing for any other text.
std::optional<std::uint64_t> parse_length(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : digits) {
    auto d = std::uint64_t(c - '0');
    n = n > (most - d) / 10 ? most : n * 10 + d;
  }
  return n;
}

// The path of a target: before the query, and without the scheme and authority of the
// absolute form ("http://host:port/metrics").
std::string path_of(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && same_word(target.substr(0, scheme.size()), scheme)) {
      std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
      break;
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

// "HTTP/1.1" to its minor number; 505 for another major version, 400 for other text.
std::expected<int, refusal> parse_version(std::string_view v) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7]))
    return std::unexpected(refusal{400});
  if (v[5] != '1') return std::unexpected(refusal{505});
  return v[7] - '0';
}

std::expected<request, refusal> parse_request_line(std::string_view line) {
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::unexpected(refusal{400});
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  bool visible = std::ranges::all_of(target, [](char c) { return c > ' ' && c < 0x7f; });
  if (!is_token(method) || target.empty() || !visible) return std::unexpected(refusal{400});
  auto minor = parse_version(version);
  if (!minor) return std::unexpected(minor.error());
  request r;
  r.method = method;
  r.target = target;
  r.path = path_of(target);
  r.minor = *minor;
  r.close = r.minor == 0;
  return r;
}

// What one field line adds to the request; a refusal for a malformed or conflicting one.
struct fields {
  request& r;
  int hosts = 0;
  bool has_length = false;

  std::optional<refusal> add(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refusal{400};
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!std::ranges::all_of(value, is_value_char)) return refusal{400};
    if (same_word(name, "Content-Length")) return length(value);
    if (same_word(name, "Transfer-Encoding")) r.transfer_coding = true;
    if (same_word(name, "Host")) ++hosts;
    if (same_word(name, "Connection")) {
      for_each_element(value, [&](std::string_view option) {
        if (same_word(option, "close")) r.close = true;
      });
    }
    // An HTTP/1.0 client cannot know the interim answer, so its expectation is ignored.
    if (same_word(name, "Expect") && r.minor > 0) {
      if (!same_word(value, "100-continue")) return refusal{417};
      r.expect_continue = true;
    }
    return std::nullopt;
  }

  // A length may come as a list of equal values, and in several fields that agree.
  std::optional<refusal> length(std::string_view value) {
    std::optional<refusal> bad;
    for_each_element(value, [&](std::string_view element) {
      auto n = parse_length(element);
      if (!n || (has_length && *n != r.content_length)) bad = refusal{400};
      if (n && !has_length) r.content_length = *n;
      has_length = true;
    });
    return bad;
  }
};

}  // namespace

std::size_t head_size(std::string_view bytes) {
  bool started = false;  // a line that is not empty has been seen
  std::size_t at = 0;
  for (std::size_t lf; (lf = bytes.find('\n', at)) != std::string_view::npos; at = lf + 1) {
    bool empty = lf == at || (lf == at + 1 && bytes[at] == '\r');
    if (empty && started) return lf + 1;
    started = started || !empty;
  }
  return 0;
}

std::expected<request, refusal> parse_head(std::string_view head) {
  std::string_view rest = head;
  std::string_view line;
  do {
    if (rest.empty()) return std::unexpected(refusal{400});
    line = next_line(rest);
  } while (line.empty());
  auto r = parse_request_line(line);
  if (!r) return r;
  fields f{*r};
  for (;;) {
    if (rest.empty()) return std::unexpected(refusal{400});  // no empty line at the end
    line = next_line(rest);
    if (line.empty()) break;
    // A line that starts with a blank would continue the field before it: obsolete, refused.
    if (line.front() == ' ' || line.front() == '\t') return std::unexpected(refusal{400});
    if (auto bad = f.add(line)) return std::unexpected(*bad);
  }
  if (!rest.empty()) return std::unexpected(refusal{400});
  if (f.hosts > 1 || (r->minor > 0 && f.hosts == 0)) return std::unexpected(refusal{400});
  return r;
}

std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

answer refused(int status) {
  answer a;
  a.status = status;
  a.body = reason(status);
  std::ranges::transform(a.body, a.body.begin(), lower);
  a.body += '\n';
  a.close = true;
  return a;
}

std::string wire(const answer& a, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason(a.status)) +
                    "\r\nContent-Type: " + a.content_type +
                    "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (!a.allow.empty()) out += "Allow: " + a.allow + "\r\n";
  for (const auto& [name, value] : a.fields)
    out += name + ": " + value + "\r\n";
  if (a.close) {
    out += "Connection: close\r\n";
  } else if (!a.keep_alive.empty()) {
    out += "Keep-Alive: " + a.keep_alive + "\r\n";
  }
  out += "\r\n";
  if (!head_only) out += a.body;
  return out;
}

}  // namespace quorvel::http
