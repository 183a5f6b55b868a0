#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace quorvel {

/// A thread-safe queue of one variant type with a capacity per alternative. The loop receives
/// every kind from it in arrival order; senders of a full kind wait. After close, sends are
/// dropped silently, so late workers never block or touch a dead receiver. Shared by
/// shared_ptr between the loop and its workers. A side is only woken when it waits: a sender
/// that finds the loop busy leaves its message without a wake-up, and the loop takes messages
/// without waking anyone while no sender waits for room.
template <class... Kinds>
class mailbox {
 public:
  using message = std::variant<Kinds...>;
  static constexpr size_t kinds = sizeof...(Kinds);

  explicit mailbox(std::array<size_t, kinds> capacity) : capacity_(capacity) {}

  /// Waits while this kind is at capacity. False when the mailbox is (or becomes) closed.
  bool send(message m) {
    std::unique_lock lock(mutex_);
    size_t k = m.index();
    ++senders_waiting_;
    room_.wait(lock, [&] { return closed_ || count_[k] < capacity_[k]; });
    --senders_waiting_;
    return put(std::move(m), k);
  }

  /// Never waits: false when this kind is at capacity or the mailbox is closed.
  bool offer(message m) {
    std::lock_guard lock(mutex_);
    size_t k = m.index();
    if (closed_ || count_[k] >= capacity_[k]) return false;
    return put(std::move(m), k);
  }

  /// Waits for the oldest message of any kind.
  message receive() {
    std::unique_lock lock(mutex_);
    receiving_ = true;
    ready_.wait(lock, [&] { return !queue_.empty(); });
    receiving_ = false;
    message m = std::move(queue_.front());
    queue_.pop_front();
    --count_[m.index()];
    if (senders_waiting_) room_.notify_all();
    return m;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  bool put(message m, size_t k) {
    if (closed_) return false;
    ++count_[k];
    queue_.push_back(std::move(m));
    if (receiving_) ready_.notify_one();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<message> queue_;
  std::array<size_t, kinds> capacity_;
  std::array<size_t, kinds> count_{};
  bool closed_ = false;
  bool receiving_ = false;      ///< the receiver waits for a message
  size_t senders_waiting_ = 0;  ///< senders that wait for room
};

}  // namespace quorvel
