#pragma once

// Helpers shared by the POSIX platform files: descriptors, whole writes, the system's words for
// a failure. Nothing outside src/platform includes this header.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "core/base.hpp"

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
  /// Closes what it holds and takes `fd` instead.
  void reset(int fd = -1);
  /// Closes now; false (with errno set) when the close reports an error.
  bool close();

 private:
  int fd_;
};

/// Writes all of `bytes`, retrying after interruptions and partial writes and waiting while a
/// non-blocking descriptor is full. False with errno set on failure (EIO when nothing could be
/// written). Async-signal-safe.
bool write_all(int fd, std::string_view bytes) noexcept;

/// The system's words for the error `code` (errno, read before anything else can change it) of
/// `op` on `what`: "open /x/devices.tmp: No such file or directory", or "tcgetattr: Inappropriate
/// ioctl for device" without a `what`. Pass names that need no new text (a string built for
/// them may overwrite errno first) or read errno into a variable beforehand.
std::unexpected<error> fail_errno(int code, std::string_view op, std::string_view what = {});

}  // namespace quorvel
