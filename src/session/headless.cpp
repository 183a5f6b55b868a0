#include "session/headless.hpp"

#include <functional>
#include <thread>
#include <utility>

#include "platform/stop.hpp"

namespace quorvel {

namespace {

class headless_terminal final : public terminal {
 public:
  explicit headless_terminal(std::unique_ptr<stop_watch> stop) : stop_(std::move(stop)) {}
  ~headless_terminal() override {
    if (!pump_.joinable()) return;
    stop_->cancel();
    pump_.join();
  }

  std::pair<int, int> size() const override { return {0, 0}; }
  void show(const grid&) override {}
  void resync() override {}
  // No terminal: no bell and no title (the event hook still runs).
  void bell() override {}
  void title(std::string_view) override {}
  void start(std::function<void(terminal_event)>, std::function<void()> closed) override {
    if (pump_.joinable()) return;
    pump_ = std::thread([this, closed = std::move(closed)] {
      if (stop_->wait()) closed();
    });
  }

 private:
  std::unique_ptr<stop_watch> stop_;
  std::thread pump_;
};

}  // namespace

expected<std::unique_ptr<terminal>> open_headless() {
  auto stop = stop_watch::watch();
  if (!stop) return std::unexpected(stop.error());
  return std::make_unique<headless_terminal>(std::move(*stop));
}

}  // namespace quorvel
