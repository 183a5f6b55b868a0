#include "metrics/http_server.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {

namespace {

using clock = std::chrono::steady_clock;

// The bytes of one connection that have arrived and are not used yet.
class incoming {
 public:
  incoming(tcp::connection& c, const std::atomic<bool>& stopping) : c_(c), stopping_(stopping) {}

  std::string_view bytes() const { return bytes_; }
  bool stopping() const { return stopping_; }
  void drop(std::size_t n) { bytes_.erase(0, n); }

  // Receives more before `deadline`; false when nothing more will come.
  bool more(steady_time deadline) {
    if (stopping_) return false;
    std::array<char, 4096> chunk;
    std::size_t n = c_.receive(chunk, deadline);
    bytes_.append(chunk.data(), n);
    return n > 0;
  }

 private:
  tcp::connection& c_;
  const std::atomic<bool>& stopping_;
  std::string bytes_;
};

// What a connection that ends after its answer reads at most before it closes anyway.
constexpr std::size_t k_linger_bytes = 64 * 1024;

// Ends the sending side and drops what the client still sends until it closes, the deadline or
// the byte limit, so that closing does not reset an answer the client has not read yet.
void linger(tcp::connection& c, steady_time deadline) {
  c.end_sending();
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < k_linger_bytes;) {
    std::size_t n = c.receive(sink, deadline);
    if (n == 0) return;
    total += n;
  }
}

// Sends `a` and says whether the connection goes on. Each piece has the write limit, so a
// large page reaches a slow but steady client, and a client that stops reading is let go.
bool send(tcp::connection& c, const answer& a, bool head_only, const limits& bounds) {
  std::string bytes = wire(a, head_only);
  for (std::string_view rest = bytes; !rest.empty();) {
    std::string_view piece = rest.substr(0, bounds.piece);
    if (!c.send(piece, clock::now() + bounds.write)) return false;
    rest.remove_prefix(piece.size());
  }
  if (!a.close) return true;
  linger(c, clock::now() + bounds.linger);
  return false;
}

// Reads, answers and drops one request; false when the connection ends with it. `left` is the
// number of requests the connection may still carry after this one.
bool serve_one(tcp::connection& c, incoming& in, const responder& respond, const limits& bounds,
               std::size_t left) {
  auto deadline = clock::now() + bounds.read;
  std::size_t size;
  while ((size = head_size(in.bytes())) == 0) {
    if (in.bytes().size() > bounds.head) return send(c, refused(431), false, bounds);
    if (!in.more(deadline)) return false;
  }
  if (size > bounds.head) return send(c, refused(431), false, bounds);
  auto r = parse_head(in.bytes().substr(0, size));
  if (!r) return send(c, refused(r.error().status), false, bounds);
  bool head_only = r->method == "HEAD";
  // Without chunked bodies the end of such a request is unknown, so nothing after it is read.
  if (r->transfer_coding) return send(c, refused(501), head_only, bounds);
  if (r->content_length > bounds.body) return send(c, refused(413), head_only, bounds);
  if (r->expect_continue && r->content_length > 0 &&
      !c.send("HTTP/1.1 100 Continue\r\n\r\n", clock::now() + bounds.write))
    return false;
  while (in.bytes().size() < size + r->content_length)
    if (!in.more(deadline)) return false;
  in.drop(size + std::size_t(r->content_length));
  answer a = respond(*r);
  a.close = a.close || r->close || left == 0 || in.stopping();
  auto idle = std::chrono::ceil<std::chrono::seconds>(bounds.idle).count();
  a.keep_alive = "timeout=" + std::to_string(idle) + ", max=" + std::to_string(left);
  return send(c, a, head_only, bounds);
}

}  // namespace

void serve(tcp::connection& c, const responder& respond, const limits& bounds,
           const std::atomic<bool>& stopping) {
  incoming in(c, stopping);
  for (std::size_t n = 1; n <= bounds.requests; ++n) {
    // A pipelined request is already here; otherwise the next one has the idle limit to start.
    if (in.bytes().empty() && !in.more(clock::now() + bounds.idle)) return;
    if (!serve_one(c, in, respond, bounds, stopping ? 0 : bounds.requests - n)) return;
  }
}

/// What the threads of a server share; each of them holds it until it ends.
struct server::state {
  state(std::unique_ptr<tcp::listener> l, responder r, limits b)
      : listener(std::move(l)), respond(std::move(r)), bounds(b) {}

  const std::unique_ptr<tcp::listener> listener;
  const responder respond;
  const limits bounds;
  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::condition_variable ready;  ///< a connection waits, or the server stops
  std::condition_variable room;   ///< the queue has room, or the server stops
  std::deque<std::unique_ptr<tcp::connection>> waiting;
  std::set<tcp::connection*> served;  ///< connections the workers hold

  // Takes clients in while the queue has room; the others wait in the listening socket.
  void accept_clients() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [this] { return stopping || waiting.size() < bounds.waiting; });
        if (stopping) return;
      }
      std::unique_ptr<tcp::connection> c = listener->accept();
      if (!c) return;
      std::lock_guard lock(mutex);
      if (stopping) return;
      waiting.push_back(std::move(c));
      ready.notify_one();
    }
  }

  void work() {
    for (;;) {
      std::unique_ptr<tcp::connection> c;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (stopping) return;
        c = std::move(waiting.front());
        waiting.pop_front();
        served.insert(c.get());
        room.notify_one();
      }
      serve(*c, respond, bounds, stopping);
      std::lock_guard lock(mutex);
      served.erase(c.get());
    }
  }

  void stop() {
    std::deque<std::unique_ptr<tcp::connection>> dropped;  // closed outside the lock
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(waiting);
      for (tcp::connection* c : served)
        c->interrupt();
    }
    ready.notify_all();
    room.notify_all();
    listener->interrupt();
  }
};

std::unique_ptr<server> server::start(std::unique_ptr<tcp::listener> l, responder respond,
                                      limits bounds) {
  std::uint16_t port = l->port();
  auto s = std::make_shared<state>(std::move(l), std::move(respond), bounds);
  std::thread([s] { s->accept_clients(); }).detach();
  for (std::size_t i = 0; i < bounds.workers; ++i)
    std::thread([s] { s->work(); }).detach();
  return std::unique_ptr<server>(new server(std::move(s), port));
}

server::~server() {
  state_->stop();
}

}  // namespace quorvel::http
