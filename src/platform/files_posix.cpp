#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "platform/files.hpp"
#include "platform/posix.hpp"

namespace quorvel {

namespace {

constexpr mode_t k_owner_only = 0600;
constexpr mode_t k_executable = 0755;

// Writes, flushes and closes; the first failure in the system's words.
expected<void> write_and_close(unique_fd& fd, std::string_view data, const std::string& name,
                               mode_t mode, bool sync) {
  // An existing file keeps its old bits through O_CREAT, and new ones are cut by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail_errno(errno, "chmod", name);
  if (!write_all(fd.get(), data)) return fail_errno(errno, "write", name);
  if (sync && ::fsync(fd.get()) != 0) return fail_errno(errno, "sync", name);
  if (!fd.close()) return fail_errno(errno, "close", name);
  return {};
}

// A write cut short (a full disk, the file-size limit) would leave half a line, and the next
// one glued onto it. The part is taken back while nothing else was appended after it;
// otherwise the half line is at least ended.
void take_back(int fd, off_t size_before, size_t written) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size == size_before + off_t(written) &&
      ::ftruncate(fd, size_before) == 0)
    return;
  [[maybe_unused]] ssize_t n = ::write(fd, "\n", 1);
}

// Reads `fd` to its end, at most `limit` bytes. The size is checked as read: the file may grow
// meanwhile.
expected<std::optional<std::string>> read_rest(const unique_fd& fd, const std::string& path,
                                               std::uintmax_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno, "read", path);
    if (n == 0) return out;
    if (out.size() + size_t(n) > limit)
      return fail(path + " is larger than " + std::to_string(limit) + " bytes");
    out.append(buf, size_t(n));
  }
}

}  // namespace

expected<std::optional<std::string>> read_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno(errno, "open", path);
  }
  return read_rest(fd, path, std::numeric_limits<std::uintmax_t>::max());
}

expected<std::optional<std::string>> read_regular_file(const std::string& path,
                                                       std::uintmax_t limit) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  return read_rest(fd, path, limit);
}

expected<bool> replace_file(const std::string& path, const std::string& tmp,
                            std::string_view data) {
  // Made anew or not at all: what is already at tmp (another writer's file, a link) is left.
  unique_fd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_owner_only));
  if (!fd.valid() && errno == EEXIST) return false;
  if (!fd.valid()) return fail_errno(errno, "open", tmp);
  expected<void> done = write_and_close(fd, data, tmp, k_owner_only, true);
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;  // before the names' text is made
    done = fail_errno(code, "rename", tmp + " " + path);
  }
  if (!done) {
    ::unlink(tmp.c_str());
    return std::unexpected(done.error());
  }
  // Makes the rename itself durable; the new text is already complete either way.
  unique_fd dir(::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

expected<void> append_file(const std::string& path, std::string_view data,
                           std::uintmax_t rotate_above) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      std::uintmax_t(st.st_size) > rotate_above) {
    std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0) {
      int code = errno;  // before the names' text is made
      return fail_errno(code, "rename", path + " " + older);
    }
  }
  // Never through a link, and never waiting for a reader of a pipe planted there.
  unique_fd fd(::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      k_owner_only));
  if (!fd.valid()) return fail_errno(errno, "open", path);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fail_errno(errno, "stat", path);
  if (!S_ISREG(before.st_mode)) return fail(path + " is not a regular file");
  // One write, so a line is never split between two appenders.
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n == 0 ? EIO : errno;
      if (written > 0) take_back(fd.get(), before.st_size, written);
      return fail_errno(code, "write", path);
    }
    written += size_t(n);
  }
  if (!fd.close()) return fail_errno(errno, "close", path);
  return {};
}

expected<bool> create_new(const std::string& path, std::string_view data, file_mode mode) {
  // Close-on-exec: a program started meanwhile by another thread must not keep the file open
  // for writing, or running it later fails with "Text file busy".
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, k_owner_only));
  if (!fd.valid() && errno == EEXIST) return false;
  if (!fd.valid()) return fail_errno(errno, "create", path);
  auto done = write_and_close(fd, data, path,
                              mode == file_mode::executable ? k_executable : k_owner_only, false);
  if (!done) {
    ::unlink(path.c_str());
    return std::unexpected(done.error());
  }
  return true;
}

// Nothing holds a file that way here: no rename is worth trying again.
expected<void> rename_file(const std::string& from, const std::string& to,
                           std::chrono::milliseconds) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int code = errno;  // before the names' text is made
    return fail_errno(code, "rename", from + " " + to);
  }
  return {};
}

expected<std::vector<std::string>> folder_names(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail_errno(errno, "open", folder);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail_errno(errno, "read", folder);
  return names;
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct folder_lock::file {
  unique_fd fd;
};

namespace {

// flock's lock belongs to the open file and ends with it, however the process ends.
expected<std::optional<folder_lock>> lock_open(unique_fd fd, const std::string& path) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<folder_lock>();
    if (errno != EINTR) return fail_errno(errno, "lock", path);
  }
  return folder_lock(std::make_shared<folder_lock::file>(std::move(fd)));
}

}  // namespace

expected<std::optional<folder_lock>> lock_folder(const std::string& folder) {
  const std::string path = join_path(folder, k_lock_file);
  // Never through a link, and never waiting on a pipe planted there. Close-on-exec: a program
  // started later must not hold the lock on.
  unique_fd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, k_owner_only));
  if (!fd.valid() && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    // A folder that takes no new file (a read-only mount, an immutable folder) is locked itself:
    // this run can write nothing there anyway, and another run that sees it so is kept out.
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno, "open", folder);
    return lock_open(std::move(fd), folder);
  }
  if (!fd.valid()) return fail_errno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  return lock_open(std::move(fd), path);
}

expected<void> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, "stat", path);
  if (st.st_uid != ::geteuid()) return fail("unsafe folder " + path + ": owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("unsafe folder " + path + ": writable by others");
  return {};
}

expected<void> make_folder(const std::string& path) {
  // Every folder along the path, each ending before a separator, then the whole path.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string partial = path.substr(0, at);
    bool folder = !partial.ends_with('/');
    if (folder && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail_errno(errno, "mkdir", partial);
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, "mkdir", path);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR, "mkdir", path);
  return {};
}

expected<std::string> config_folder() {
  // A relative path is no valid value, as the XDG base-directory rules say: it would name a
  // folder under whatever the current folder happens to be.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace quorvel
