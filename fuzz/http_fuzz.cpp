// Request bytes as clients send them: the head reader must agree with itself, and a
// connection's exchange must answer with whole answers only, in order, and end when the bytes end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "http_server.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_head(std::string_view bytes) {
  std::size_t size = quorvel::http::head_size(bytes);
  check(size <= bytes.size());
  if (size == 0) return;
  check(bytes[size - 1] == '\n');
  auto r = quorvel::http::parse_head(bytes.substr(0, size));
  if (!r) {
    int s = r.error().status;
    check(s == 400 || s == 417 || s == 505);
    return;
  }
  check(!r->method.empty() && r->method.find_first_of(" \r\n") == std::string::npos);
  check(r->path.find_first_of(" ?\r\n") == std::string::npos);
  check(r->minor >= 0 && r->minor <= 9);
  check(r->minor > 0 || r->close);
}

// Every answer starts with a status line and ends where its length says. `heads` tells, per
// request the responder answered, whether it was HEAD; any other answer is a refusal, which
// ends the connection and has its body unless it answers a HEAD.
void check_answers(std::string_view out, const std::vector<bool>& heads) {
  std::size_t answered = 0;
  while (!out.empty()) {
    check(out.starts_with("HTTP/1.1 "));
    std::size_t end = out.find("\r\n\r\n");
    check(end != std::string_view::npos);
    std::string_view head = out.substr(0, end + 4);
    out.remove_prefix(head.size());
    if (head == "HTTP/1.1 100 Continue\r\n\r\n") continue;
    std::size_t at = head.find("\r\nContent-Length: ");
    check(at != std::string_view::npos);
    std::size_t length = std::stoul(std::string(head.substr(at + 18)));
    if (head.starts_with("HTTP/1.1 200 ")) {
      check(answered < heads.size());
      if (heads[answered++]) continue;
      check(out.size() >= length);
      out.remove_prefix(length);
      continue;
    }
    check(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
    check(out.empty() || out.size() == length);
    return;
  }
  check(answered == heads.size());
}

// Feeds the bytes in pieces of a few, as a client's arrive, and answers what they ask for
// until they end or the connection would close.
std::string serve(std::string_view in, const quorvel::http::limits& bounds,
                  std::vector<bool>& heads) {
  using kind = quorvel::http::step::kind;
  quorvel::http::exchange talk(bounds);
  auto respond = [&](const quorvel::http::request& r) {
    heads.push_back(r.method == "HEAD");
    quorvel::http::answer a;
    a.body = r.path;
    return a;
  };
  std::string out;
  while (!talk.closing()) {
    quorvel::http::step s = talk.next();
    if (s.what == kind::more) {
      if (in.empty()) break;
      std::size_t n = std::min(in.size(), std::size_t(7));
      talk.add(in.substr(0, n));
      in.remove_prefix(n);
    } else if (s.what == kind::proceed) {
      out += quorvel::http::k_continue;
    } else {
      out += talk.reply(s, respond, false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_head(bytes);
  quorvel::http::limits bounds;
  bounds.requests = 20;
  std::vector<bool> heads;
  std::string out = serve(bytes, bounds, heads);
  check(heads.size() <= 20);
  check_answers(out, heads);
  return 0;
}
