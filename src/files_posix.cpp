#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace quorvel {

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool unique_fd::close() {
  int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

std::unexpected<error> fail_errno(std::string_view op, const std::string& what, int code) {
  return fail(std::string(op) + " " + what + ": " + std::strerror(code));
}

expected<void> write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("write", name);
    data.remove_prefix(size_t(n));
  }
  return {};
}

expected<std::optional<std::string>> read_file(const std::string& name) {
  unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno("open", name);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("read", name);
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace quorvel
