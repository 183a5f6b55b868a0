#include "session/ticker.hpp"

#include <utility>

namespace quorvel {

ticker::ticker(std::function<void()> offer, std::chrono::milliseconds period)
    : offer_(std::move(offer)),
      period_(period),
      thread_([this](std::stop_token stop) { run(stop); }) {}

ticker::~ticker() {
  thread_.request_stop();
  thread_.join();
}

void ticker::run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock lock(mutex_);
  // The wait returns early only when a stop is requested; the stop token wakes it.
  while (!wake_.wait_until(lock, stop, next, [] { return false; })) {
    if (stop.stop_requested()) return;
    offer_();
    next += period_;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period_;
  }
}

}  // namespace quorvel
