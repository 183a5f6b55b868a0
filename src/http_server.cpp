#include "http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {

namespace {

using clock = std::chrono::steady_clock;

// What a connection that ends after its answer reads at most before it closes anyway.
constexpr std::size_t k_linger_bytes = 64 * 1024;

// Bytes taken from a connection at a time.
constexpr std::size_t k_chunk = 4096;

// Clients taken in per turn of the loop, so that a flood of them does not hold up the reading.
constexpr int k_clients_per_turn = 64;

step refuse(int status, bool head_only = false) {
  step s;
  s.what = step::kind::refuse;
  s.status = status;
  s.head_only = head_only;
  return s;
}

// Sends `bytes` in pieces that each get the write limit, so a large page reaches a slow but
// steady client, and a client that stops reading is let go.
bool send_pieces(tcp::connection& c, std::string_view bytes, const limits& bounds) {
  for (std::string_view rest = bytes; !rest.empty();) {
    std::string_view piece = rest.substr(0, bounds.piece);
    if (!c.send(piece, clock::now() + bounds.write)) return false;
    rest.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace

step exchange::next() {
  std::size_t size = head_size(bytes_);
  if (size == 0) return bytes_.size() > bounds_.head ? refuse(431) : step{};
  if (size > bounds_.head) return refuse(431);
  auto r = parse_head(std::string_view(bytes_).substr(0, size));
  if (!r) return refuse(r.error().status);
  bool head_only = r->method == "HEAD";
  // Without chunked bodies the end of such a request is unknown, so nothing after it is read.
  if (r->transfer_coding) return refuse(501, head_only);
  if (r->content_length > bounds_.body) return refuse(413, head_only);
  std::size_t whole = size + std::size_t(r->content_length);
  if (bytes_.size() < whole) {
    bool proceed = r->expect_continue && r->content_length > 0 && !asked_to_proceed_;
    asked_to_proceed_ = asked_to_proceed_ || proceed;
    step s;
    s.what = proceed ? step::kind::proceed : step::kind::more;
    return s;
  }
  bytes_.erase(0, whole);
  asked_to_proceed_ = false;
  step s;
  s.what = step::kind::respond;
  s.asked = std::move(*r);
  s.head_only = head_only;
  return s;
}

std::string exchange::reply(const step& s, const responder& respond, bool stopping) {
  if (s.what != step::kind::respond) {
    closing_ = true;
    return wire(refused(s.status), s.head_only);
  }
  answer a = respond(s.asked);
  std::size_t left = bounds_.requests - std::min(bounds_.requests, ++answered_);
  a.close = a.close || s.asked.close || left == 0 || stopping;
  auto idle = std::chrono::ceil<std::chrono::seconds>(bounds_.idle).count();
  a.keep_alive = "timeout=" + std::to_string(idle) + ", max=" + std::to_string(left);
  closing_ = a.close;
  return wire(a, s.head_only);
}

namespace {

// A connection the server holds, and where it is in its exchange.
struct held {
  enum class phase {
    idle,       ///< between requests: until `deadline` for the next one's first byte
    reading,    ///< part of a request has come: until `deadline` for the rest
    lingering,  ///< after the last answer: until `deadline` for the client to close
    away,       ///< a whole request waits for a worker or is being answered
  };

  held(std::unique_ptr<tcp::connection> connection, const limits& bounds, steady_time now)
      : c(std::move(connection)), talk(bounds), deadline(now + bounds.idle) {}

  std::unique_ptr<tcp::connection> c;
  exchange talk;
  phase at = phase::idle;
  steady_time deadline;
  step job;                 ///< what the worker answers
  std::size_t dropped = 0;  ///< bytes read away while lingering
  bool cut = false;         ///< the answer could not be sent whole: closed without lingering
};

}  // namespace

/// What the threads of a server share; each of them holds it until it ends. The loop's thread
/// alone holds the connections between requests and reads them; it hands whole requests to the
/// workers through `queue`, and they give the connections back through `returned`.
struct server::state {
  state(std::unique_ptr<tcp::listener> l, responder r, limits b)
      : listener(std::move(l)), respond(std::move(r)), bounds(b) {}

  const std::unique_ptr<tcp::listener> listener;
  const responder respond;
  const limits bounds;
  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::condition_variable ready;  ///< a request waits, or the server stops
  std::deque<std::unique_ptr<held>> queue;
  std::vector<std::unique_ptr<held>> returned;

  // The loop's own. A slot is empty once its connection is closed or away with a worker, until
  // `sweep` removes it.
  std::vector<std::unique_ptr<held>> mine;
  std::map<std::string, std::size_t> per_client;  ///< connections held, away ones included
  std::size_t total = 0;

  void run() {
    while (!stopping) {
      auto now = clock::now();
      take_back(now);
      for (auto& slot : mine)
        if (slot && slot->deadline <= now) close(slot);
      sweep();
      std::vector<tcp::connection*> watched;
      steady_time until = now + std::chrono::hours(1);
      for (auto& slot : mine) {
        watched.push_back(slot->c.get());
        until = std::min(until, slot->deadline);
      }
      // Full of requests that workers answer: new clients wait in the backlog meanwhile.
      bool room = total < bounds.connections || !mine.empty();
      auto ready = listener->wait(watched, room, until);
      now = clock::now();
      for (std::size_t i : ready.connections)
        receive(mine[i], now);
      sweep();
      if (ready.clients) take_clients(now);
    }
    mine.clear();
  }

  // Connections that workers answered: closed, lingering after a last answer, or on to the next
  // request.
  void take_back(steady_time now) {
    std::vector<std::unique_ptr<held>> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
    }
    for (auto& h : back) {
      mine.push_back(std::move(h));
      auto& slot = mine.back();
      if (slot->cut) {
        close(slot);
      } else if (slot->talk.closing()) {
        // Ended here rather than by the worker, so that a client that sees the end finds the
        // connection lingering.
        slot->c->end_sending();
        slot->at = held::phase::lingering;
        slot->deadline = now + bounds.linger;
      } else {
        slot->at = held::phase::idle;
        slot->deadline = now + bounds.idle;
        advance(slot, now);
      }
    }
  }

  // Takes what arrived on a connection, up to a whole request.
  void receive(std::unique_ptr<held>& slot, steady_time now) {
    std::array<char, k_chunk> chunk;
    while (slot) {
      auto n = slot->c->receive(chunk);
      if (!n) return;
      if (*n == 0) return close(slot);
      if (slot->at == held::phase::lingering) {
        slot->dropped += *n;
        if (slot->dropped >= k_linger_bytes) close(slot);
        continue;
      }
      slot->talk.add(std::string_view(chunk.data(), *n));
      advance(slot, now);
    }
  }

  // Acts on what the bytes of an idle or reading connection ask for: a whole request goes to
  // the workers.
  void advance(std::unique_ptr<held>& slot, steady_time now) {
    for (;;) {
      step s = slot->talk.next();
      switch (s.what) {
        case step::kind::more:
          if (slot->at == held::phase::idle && !slot->talk.empty()) {
            slot->at = held::phase::reading;
            slot->deadline = now + bounds.read;
          }
          return;
        case step::kind::proceed:
          // Sent without waiting: a client that cannot take even that is let go.
          if (!slot->c->send(k_continue, now)) return close(slot);
          continue;
        case step::kind::respond:
        case step::kind::refuse:
          slot->job = std::move(s);
          slot->at = held::phase::away;
          {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(slot));
          }
          ready.notify_one();
          return;
      }
    }
  }

  // Takes waiting clients in, making room for each where the bounds say so. When full it
  // first makes sure that there is a connection to close for a client; when each has a request
  // the clients stay in the backlog.
  void take_clients(steady_time now) {
    for (int taken = 0; taken < k_clients_per_turn; ++taken) {
      if (total >= bounds.connections && !spare(nullptr, now)) return;
      std::unique_ptr<tcp::connection> c = listener->accept();
      if (!c) return;
      bool fits = make_room(c->address(), now);
      sweep();
      if (!fits) continue;
      ++per_client[c->address()];
      ++total;
      mine.push_back(std::make_unique<held>(std::move(c), bounds, now));
    }
  }

  // Closes what the bounds ask for a new client from `address`. False, with nothing closed for
  // that bound, when every connection it could close has a request that a worker answers.
  bool make_room(const std::string& address, steady_time now) {
    auto same = per_client.find(address);
    if (same != per_client.end() && same->second >= bounds.per_client) {
      std::unique_ptr<held>* s = spare(&address, now);
      if (!s) return false;
      close(*s);
    }
    if (total >= bounds.connections) {
      std::unique_ptr<held>* s = spare(nullptr, now);
      if (!s) return false;
      close(*s);
    }
    return true;
  }

  // The connection that loses least when closed for a new one, from `address` when given: one
  // that lingers after its last answer, else the one idle longest, else the one whose request
  // has taken longest. Null when each has a request that a worker answers. An idle one is read
  // first, as a request may have come since the last wait.
  std::unique_ptr<held>* spare(const std::string* address, steady_time now) {
    for (auto phase : {held::phase::lingering, held::phase::idle, held::phase::reading}) {
      for (;;) {
        std::unique_ptr<held>* oldest = nullptr;
        for (auto& slot : mine)
          if (slot && slot->at == phase && (!address || slot->c->address() == *address) &&
              (!oldest || slot->deadline < (*oldest)->deadline))
            oldest = &slot;
        if (!oldest) break;
        if (phase == held::phase::idle) receive(*oldest, now);
        if (*oldest && (*oldest)->at == phase) return oldest;
      }
    }
    return nullptr;
  }

  void close(std::unique_ptr<held>& slot) {
    auto at = per_client.find(slot->c->address());
    if (--at->second == 0) per_client.erase(at);
    --total;
    slot.reset();
  }

  void sweep() { std::erase(mine, nullptr); }

  void work() {
    for (;;) {
      std::unique_ptr<held> h;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        h = std::move(queue.front());
        queue.pop_front();
      }
      std::string bytes = h->talk.reply(h->job, respond, stopping);
      h->cut = !send_pieces(*h->c, bytes, bounds);
      {
        std::lock_guard lock(mutex);
        if (!stopping) returned.push_back(std::move(h));
      }
      listener->wake();
      // Once the server stops, the connection ends here after its answer.
      if (h && !h->cut) h->c->end_sending();
    }
  }

  void stop() {
    std::deque<std::unique_ptr<held>> dropped;  // closed outside the lock
    std::vector<std::unique_ptr<held>> back;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(queue);
      back.swap(returned);
    }
    ready.notify_all();
    listener->interrupt();
  }
};

std::unique_ptr<server> server::start(std::unique_ptr<tcp::listener> l, responder respond,
                                      limits bounds) {
  std::uint16_t port = l->port();
  auto s = std::make_shared<state>(std::move(l), std::move(respond), bounds);
  std::thread([s] { s->run(); }).detach();
  for (std::size_t i = 0; i < bounds.workers; ++i)
    std::thread([s] { s->work(); }).detach();
  return std::unique_ptr<server>(new server(std::move(s), port));
}

server::~server() {
  state_->stop();
}

}  // namespace quorvel::http
