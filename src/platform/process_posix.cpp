#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/posix.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace quorvel {

struct process::handle {
  pid_t pid = -1;
};

namespace {

using std::chrono::steady_clock;

// Spawn attributes for a program under a limit: a process group of its own, so that the limit
// can stop everything it started; default signal handling, no signal blocked.
class group_attributes {
 public:
  group_attributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  group_attributes(const group_attributes&) = delete;
  group_attributes& operator=(const group_attributes&) = delete;
  ~group_attributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Standard input and error from /dev/null, standard output into `out`, in a group of its own.
int spawn_tool(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
               int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  group_attributes attr;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int remaining_ms(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Reads `fd` into `out` until end of file (true) or the deadline (false).
bool read_until(int fd, steady_clock::time_point deadline, std::string& out) {
  char buffer[4096];
  while (true) {
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return true;
    }
    out.append(buffer, std::size_t(n));
  }
}

// What is in the pipe now, without waiting for writers that may never close it (or never stop).
void drain(int fd, std::string& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) {
    return;
  }
  std::size_t start = out.size();
  out.resize(start + std::size_t(available));
  ssize_t n = ::read(fd, out.data() + start, std::size_t(available));
  out.resize(start + std::size_t(n > 0 ? n : 0));
}

// True when the child has ended (and is reaped) by the deadline.
bool reaped_by(pid_t pid, steady_clock::time_point deadline) {
  while (true) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return true;
    }
    if (steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// This process's environment without the variables `env` sets, then those.
std::vector<std::string> environment_with(const environment& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env)
      replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

constexpr size_t k_first_line = 200;

// Keeps the start of the first line of what `fd` gives, discards the rest. False at end of file.
bool read_first_line(int fd, std::string& line, bool& line_done) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  for (ssize_t i = 0; i < n && !line_done; ++i) {
    if (buffer[i] == '\n' || line.size() >= k_first_line)
      line_done = true;
    else
      line += buffer[i];
  }
  return true;
}

// True once the child has ended; it stays a zombie, so its process group keeps its number
// until `kill_and_reap` has ended what is left in it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

run_end end_of(int status) {
  if (WIFEXITED(status)) return {run_end::how::exited, WEXITSTATUS(status), {}};
  return {run_end::how::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0, {}};
}

}  // namespace

expected<run_end> run_with_input(const std::string& path, const environment& env,
                                 std::string_view input, std::chrono::milliseconds limit,
                                 const std::atomic<bool>& cancel) {
  auto deadline = steady_clock::now() + limit;
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail_errno(errno, "start", path);
  unique_fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail_errno(errno, "start", path);
  unique_fd err_read(err[0]), err_write(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  group_attributes attr;
  std::vector<std::string> words = environment_with(env);
  std::vector<char*> envp;
  for (std::string& w : words)
    envp.push_back(w.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail_errno(rc, "start", path);
  in_read.reset();
  err_write.reset();
  // The input is small: it fits the pipe, and a program that never reads it holds up nothing.
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  [[maybe_unused]] ssize_t written = ::write(in_write.get(), input.data(), input.size());
  in_write.reset();
  std::string line;
  bool line_done = false;
  run_end::how stop = run_end::how::exited;
  while (!ended(pid)) {
    if (cancel || steady_clock::now() >= deadline) {
      stop = cancel ? run_end::how::cancelled : run_end::how::timed_out;
      break;
    }
    pollfd watch{err_read.get(), POLLIN, 0};
    int wait_ms = std::min(remaining_ms(deadline), 20);
    if (!err_read.valid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    } else if (::poll(&watch, 1, wait_ms) > 0 &&
               !read_first_line(err_read.get(), line, line_done)) {
      err_read.reset();
    }
  }
  // A program that wrote and ended between two polls left its words in the pipe.
  while (stop == run_end::how::exited && err_read.valid() && !line_done) {
    pollfd watch{err_read.get(), POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0 || !read_first_line(err_read.get(), line, line_done)) break;
  }
  int status = 0;
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run_end out = stop == run_end::how::exited ? end_of(status) : run_end{stop, 0, {}};
  out.first_line = std::move(line);
  return out;
}

expected<void> check_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return fail(path + ": not an executable file");
  return {};
}

expected<std::string> command(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail_errno(errno, "start", program);
  }
  unique_fd reader(ends[0]);
  pid_t pid = -1;
  int rc;
  {
    unique_fd writer(ends[1]);
    rc = spawn_tool(pid, program, args, writer.get());
  }
  if (rc != 0) {
    return fail_errno(rc, "start", program);
  }
  std::string out;
  if (!read_until(reader.get(), deadline, out) || !reaped_by(pid, deadline)) {
    kill_and_reap(pid);
    drain(reader.get(), out);
  }
  return out;
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void keep_running_on_write_errors() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// The dynamic loader's search path is the system's and the user's to set.
void load_system_libraries_only() {}

expected<std::string> executable() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return fail_errno(errno, "readlink", "/proc/self/exe");
    if (size_t(n) < path.size()) {
      path.resize(size_t(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

expected<std::string> executable_image() {
  // /proc/self/exe opens the running image itself, not whatever its path names now.
  auto bytes = read_file("/proc/self/exe");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail_errno(ENOENT, "open", "/proc/self/exe");
  return std::move(**bytes);
}

process::process(std::unique_ptr<handle> h) : handle_(std::move(h)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;
process::~process() = default;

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
  sigset_t ignored_here;
  sigemptyset(&ignored_here);
  sigaddset(&ignored_here, SIGPIPE);
  sigaddset(&ignored_here, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(&attr, &ignored_here);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::fflush(nullptr);
  auto h = std::make_unique<process::handle>();
  int rc = ::posix_spawn(&h->pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_errno(rc, "start", program);
  return process(std::move(h));
}

expected<void> wait(process child) {
  int status = 0;
  while (::waitpid(child.get().pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno, "wait");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
}

}  // namespace quorvel
