#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base.hpp"

namespace quorvel {

/// An owned file descriptor or socket, closed when it goes out of scope.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  /// Closes now; false (with errno set) when the close reports an error.
  bool close();

 private:
  int fd_;
};

/// The platform's words for a failure: "open /x/devices.tmp: No such file or directory".
std::unexpected<error> fail_errno(std::string_view op, const std::string& what, int code = errno);

/// Writes all of `data`, retrying after interruptions; `name` words the error.
[[nodiscard]] expected<void> write_all(int fd, std::string_view data, const std::string& name);

/// Reads a whole file. A missing file gives an empty optional, not an error.
[[nodiscard]] expected<std::optional<std::string>> read_file(const std::string& name);

}  // namespace quorvel
