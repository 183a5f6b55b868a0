#include "platform/posix.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace quorvel {

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool unique_fd::close() {
  int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::unexpected<error> fail_errno(int code, std::string_view op, std::string_view what) {
  std::string text(op);
  if (!what.empty()) text += " " + std::string(what);
  return fail(text + ": " + std::strerror(code));
}

}  // namespace quorvel
