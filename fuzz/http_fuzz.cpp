// Request bytes as clients send them: the head reader must agree with itself, and the serving
// loop must answer with whole answers only, in order, and end when the bytes end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/http.hpp"
#include "metrics/http_server.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A connection whose client sends the fuzzer's bytes in pieces of a few bytes.
class scripted final : public quorvel::tcp::connection {
 public:
  explicit scripted(std::string_view in) : in_(in) {}

  std::size_t receive(std::span<char> into, quorvel::steady_time) override {
    std::size_t n = std::min({in_.size(), into.size(), std::size_t(7)});
    in_.copy(into.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  bool send(std::string_view bytes, quorvel::steady_time) override {
    out += bytes;
    return true;
  }
  void end_sending() override { finished = true; }
  void interrupt() override {}

  std::string out;
  bool finished = false;

 private:
  std::string_view in_;
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_head(bytes);
  scripted c(bytes);
  std::atomic<bool> stopping = false;
  quorvel::http::limits bounds;
  bounds.requests = 20;
  std::vector<bool> heads;
  quorvel::http::serve(
      c,
      [&](const quorvel::http::request& r) {
        heads.push_back(r.method == "HEAD");
        quorvel::http::answer a;
        a.body = r.path;
        return a;
      },
      bounds, stopping);
  check(heads.size() <= 20);
  check_answers(c.out, heads);
  return 0;
}
