// The platform part of the self-update on POSIX systems.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "services.hpp"

extern char** environ;

namespace quorvel {

namespace {

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::system_category().message(code);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

expected<std::string> executable() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return fail(os_error("readlink /proc/self/exe", errno));
    if (size_t(n) < path.size()) {
      path.resize(size_t(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

expected<std::string> write_staged(const std::string& folder, std::string_view bytes) {
  std::string path = folder + "/.quorvel-XXXXXX";
  // Close-on-exec: a program started meanwhile by another thread must not keep the file open
  // for writing, or running it later fails with "Text file busy".
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error("create " + folder + "/.quorvel-*", errno));
  std::string first;
  if (!write_all(fd, bytes)) first = os_error("write " + path, errno);
  if (first.empty() && ::fchmod(fd, 0755) != 0) first = os_error("chmod " + path, errno);
  if (::close(fd) != 0 && first.empty()) first = os_error("close " + path, errno);
  if (!first.empty()) {
    ::unlink(path.c_str());
    return fail(first);
  }
  return path;
}

expected<process> start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  // The new program starts with no signals blocked, whatever this thread had blocked, and after
  // what this process has written so far.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::fflush(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error("start " + program, rc));
  return process{pid};
}

expected<void> finish(process p) {
  int status = 0;
  while (::waitpid(pid_t(p.id), &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
}

}  // namespace quorvel
