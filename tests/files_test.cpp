// The files-and-folders seam on this platform, on real files in a temporary folder.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path.hpp"
#include "platform/files.hpp"
#include "unique_file.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  static std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  }

  std::string dir_;
};

// Sets or clears an environment variable for one scope and puts the old value back.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(config_folder, prefers_xdg_config_home_then_falls_back_to_home) {
  struct {
    const char* name;
    const char* xdg;
    const char* home;
    const char* folder;  // nullptr: an error
  } cases[] = {
      {"both", "/x/conf", "/home/u", "/x/conf"},
      {"xdg only", "/x/conf", nullptr, "/x/conf"},
      // An empty value counts as unset, as the XDG rules say.
      {"empty xdg", "", "/home/u", "/home/u/.config"},
      {"home only", nullptr, "/home/u", "/home/u/.config"},
      // A relative path counts as unset too: it would depend on the current folder.
      {"relative xdg", "conf", "/home/u", "/home/u/.config"},
      {"relative xdg from here", "./conf", "/home/u", "/home/u/.config"},
      {"relative xdg only", "conf", nullptr, nullptr},
      {"neither", nullptr, nullptr, nullptr},
      {"both empty", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scoped_env xdg("XDG_CONFIG_HOME", c.xdg);
    scoped_env home("HOME", c.home);
    auto got = config_folder();
    if (c.folder) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.folder);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}

TEST_F(files, read_file_gives_the_bytes_and_nothing_for_a_missing_file) {
  const std::string bytes("a\0b\nc", 5);
  write(at("some"), bytes);
  auto got = read_file(at("some"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes);
  auto missing = read_file(at("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "read " + dir_ + ": Is a directory");
}

TEST_F(files, create_new_never_touches_an_existing_file) {
  auto first = create_new(at("new"), "first", file_mode::owner_only);
  ASSERT_TRUE(first && *first);
  auto second = create_new(at("new"), "second", file_mode::owner_only);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(text_of(at("new")), "first");
  auto lost = create_new(at("missing/new"), "x", file_mode::owner_only);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "create " + at("missing/new") + ": No such file or directory");
}

TEST_F(files, new_files_get_exactly_their_mode_whatever_the_umask) {
  struct {
    file_mode mode;
    mode_t umask;
    unsigned bits;
  } cases[] = {
      {file_mode::owner_only, 022, 0600},
      {file_mode::owner_only, 0, 0600},
      {file_mode::executable, 022, 0755},
      {file_mode::executable, 077, 0755},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string path = at("file" + std::to_string(n++));
    mode_t old = ::umask(c.umask);
    auto made = create_new(path, "x", c.mode);
    ::umask(old);
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(mode_of(path), c.bits);
  }
}

TEST_F(files, create_unique_takes_a_new_name_each_time) {
  auto first = create_unique(dir_, "quorvel-", ".log", "one", file_mode::owner_only);
  auto second = create_unique(dir_, "quorvel-", ".log", "two", file_mode::owner_only);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& [path, text] : {std::pair{*first, "one"}, std::pair{*second, "two"}}) {
    SCOPED_TRACE(path);
    std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path().string(), dir_);
    EXPECT_TRUE(name.starts_with("quorvel-") && name.ends_with(".log")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 8), name.size() - 4) << name;
    EXPECT_EQ(text_of(path), text);
  }
}

TEST_F(files, replace_file_swaps_in_the_whole_text_owner_only) {
  write(at("devices.json"), "old");
  mode_t old = ::umask(0);
  auto done = replace_file(at("devices.json"), at("devices.tmp.1"), "new");
  ::umask(old);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(text_of(at("devices.json")), "new");
  EXPECT_EQ(mode_of(at("devices.json")), 0600u);
  EXPECT_FALSE(fs::exists(at("devices.tmp.1")));
}

TEST_F(files, replace_file_leaves_a_file_at_its_temporary_name_alone) {
  // Another writer's text, half written: neither removed, nor written into, nor moved in.
  write(at("devices.json"), "old");
  write(at("devices.tmp.1"), "half");
  auto done = replace_file(at("devices.json"), at("devices.tmp.1"), "new");
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(text_of(at("devices.json")), "old");
  EXPECT_EQ(text_of(at("devices.tmp.1")), "half");
}

TEST_F(files, replace_file_into_a_folder_leaves_the_temporary_file_nowhere) {
  fs::create_directory(at("devices.json"));
  auto done = replace_file(at("devices.json"), at("devices.tmp"), "new");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text,
            "rename " + at("devices.tmp") + " " + at("devices.json") + ": Is a directory");
  EXPECT_FALSE(fs::exists(at("devices.tmp")));
}

TEST_F(files, append_file_rotates_one_generation_above_the_limit) {
  ASSERT_TRUE(append_file(at("events.log"), "one\n", 8));
  ASSERT_TRUE(append_file(at("events.log"), "two\n", 8));
  // Exactly at the limit is not above it.
  ASSERT_TRUE(append_file(at("events.log"), "three\n", 8));
  EXPECT_EQ(text_of(at("events.log")), "one\ntwo\nthree\n");
  ASSERT_TRUE(append_file(at("events.log"), "four\n", 8));
  EXPECT_EQ(text_of(at("events.log.1")), "one\ntwo\nthree\n");
  EXPECT_EQ(text_of(at("events.log")), "four\n");
  EXPECT_EQ(mode_of(at("events.log")), 0600u);
}

TEST_F(files, make_folder_makes_every_missing_folder_owner_only) {
  std::string deep = at("a/b/c");
  ASSERT_TRUE(make_folder(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(at(name)), 0700u);
  }
  EXPECT_TRUE(make_folder(deep));
  EXPECT_TRUE(make_folder(at("a//b/")));
  write(at("a/file"), "x");
  auto blocked = make_folder(at("a/file/d"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "mkdir " + at("a/file/d") + ": Not a directory");
  auto taken = make_folder(at("a/file"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "mkdir " + at("a/file") + ": Not a directory");
}

TEST_F(files, folder_names_lists_every_entry_once) {
  auto empty = folder_names(dir_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<std::string>{});
  write(at("devices.json"), "x");
  write(at(".hidden"), "x");
  fs::create_directory(at("sub"));
  auto names = folder_names(dir_);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "devices.json", "sub"}));
  auto missing = folder_names(at("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + at("gone") + ": No such file or directory");
}

TEST_F(files, rename_and_remove) {
  write(at("from"), "x");
  ASSERT_TRUE(rename_file(at("from"), at("to")));
  EXPECT_EQ(text_of(at("to")), "x");
  auto gone = rename_file(at("from"), at("to"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text,
            "rename " + at("from") + " " + at("to") + ": No such file or directory");
  remove_file(at("to"));
  remove_file(at("to"));  // already gone: nothing to report
  EXPECT_FALSE(fs::exists(at("to")));
}

// What may be found in a data folder in place of a file the program writes or reads.
enum class planted { link, fifo, folder };

void plant(planted what, const std::string& path, const std::string& target) {
  switch (what) {
    case planted::link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
    case planted::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case planted::folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
  }
}

const struct {
  const char* name;
  planted what;
} k_planted[] = {{"link", planted::link}, {"fifo", planted::fifo}, {"folder", planted::folder}};

TEST_F(files, replace_file_never_writes_through_what_was_planted_at_its_temporary_name) {
  for (const auto& c : {k_planted[0], k_planted[1]}) {
    SCOPED_TRACE(c.name);
    const std::string target = at("target"), tmp = at("devices.tmp"), file = at("devices.json");
    write(target, "someone else's");
    ::chmod(target.c_str(), 0644);
    plant(c.what, tmp, target);
    auto done = replace_file(file, tmp, "inventory");
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(*done) << "the name is taken";
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(text_of(target), "someone else's");
    EXPECT_EQ(mode_of(target), 0644u);
    fs::remove(tmp);
    fs::remove(target);
  }
}

TEST_F(files, append_file_writes_only_into_a_regular_file_of_its_own) {
  for (const auto& c : k_planted) {
    SCOPED_TRACE(c.name);
    const std::string target = at("target"), log = at("events.log");
    write(target, "someone else's\n");
    plant(c.what, log, target);
    // A pipe nobody reads must not hold the writer up, nor one that someone reads take a line.
    auto done = append_file(log, "line\n", 1u << 20);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(text_of(target), "someone else's\n");
    fs::remove_all(log);
    fs::remove(target);
  }
  // A link planted at the log's name is refused in the system's words.
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("events.log").c_str()), 0);
  auto done = append_file(at("events.log"), "line\n", 1u << 20);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "open " + at("events.log") + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(files, read_regular_file_reads_nothing_else_and_nothing_too_large) {
  write(at("target"), "{}");
  for (const auto& c : k_planted) {
    SCOPED_TRACE(c.name);
    plant(c.what, at("devices.json"), at("target"));
    auto got = read_regular_file(at("devices.json"), 100);
    ASSERT_FALSE(got.has_value());
    fs::remove_all(at("devices.json"));
  }
  const struct {
    const char* name;
    size_t size;
    bool read;
  } sizes[] = {{"empty", 0, true}, {"at the limit", 100, true}, {"one byte over", 101, false}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    write(at("devices.json"), std::string(c.size, 'x'));
    auto got = read_regular_file(at("devices.json"), 100);
    ASSERT_EQ(got.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(**got, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(got.error().text, at("devices.json") + " is larger than 100 bytes");
    }
  }
  auto missing = read_regular_file(at("none.json"), 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  ::mkfifo(at("fifo").c_str(), 0600);
  EXPECT_EQ(read_regular_file(at("fifo"), 100).error().text, at("fifo") + " is not a regular file");
}

TEST_F(files, only_a_folder_of_ones_own_that_no_one_else_may_write_is_private) {
  const struct {
    const char* name;
    unsigned mode;
    bool other_owner;
    const char* error;  // nullptr: private
  } cases[] = {
      {"owner only", 0700, false, nullptr},
      {"others may read", 0755, false, nullptr},
      {"group may write", 0770, false, "writable by others"},
      {"everyone may write", 0777, false, "writable by others"},
      {"sticky but writable by all", 01777, false, "writable by others"},
      {"another user's", 0700, true, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      continue;  // only root can give a folder away
    }
    const std::string folder = at("data");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    auto checked = check_private_folder(folder);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, "unsafe folder " + folder + ": " + c.error);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
    fs::remove_all(folder);
  }
}

// The folder lock.

// Whether `folder`'s lock is free: taken and given back again at once.
bool lock_is_free(const std::string& folder) {
  auto lock = lock_folder(folder);
  EXPECT_TRUE(lock) << lock.error().text;
  return lock && *lock;
}

TEST_F(files, a_folder_lock_keeps_out_every_other_holder_until_it_is_given_up) {
  auto first = lock_folder(dir_);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first && **first);
  EXPECT_EQ(mode_of(at("lock")), 0600u);
  // Another open of the file, as another process makes it, finds the lock taken.
  EXPECT_FALSE(lock_is_free(dir_));
  (*first)->release();
  EXPECT_FALSE(**first);
  EXPECT_TRUE(lock_is_free(dir_));
  // A moved lock is still held, by its new owner alone.
  auto again = lock_folder(dir_);
  ASSERT_TRUE(again && *again);
  folder_lock moved = std::move(**again);
  EXPECT_FALSE(lock_is_free(dir_));
  moved = folder_lock();
  EXPECT_TRUE(lock_is_free(dir_));
}

TEST_F(files, a_lock_left_by_a_killed_process_blocks_nothing) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lock_folder(dir_);
    char c = lock && *lock ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(lock_is_free(dir_)) << "held by the other process";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::exists(at("lock"))) << "the file stays behind";
  EXPECT_TRUE(lock_is_free(dir_));
}

TEST_F(files, a_program_started_later_does_not_keep_the_lock) {
  auto lock = lock_folder(dir_);
  ASSERT_TRUE(lock && *lock);
  // A child from fork shares the open file until it runs another program.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Once the child runs sleep, it holds nothing: giving the lock up here frees it.
  bool free = false;
  for (int i = 0; i < 200 && !free; ++i) {
    std::ifstream exe("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(exe, name);
    if (name != "sleep") {
      ::usleep(10'000);
      continue;
    }
    (*lock)->release();
    free = lock_is_free(dir_);
    break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(free);
}

TEST_F(files, a_folder_lock_never_goes_through_what_was_planted_at_its_name) {
  const struct {
    const char* name;
    planted what;
    std::string error;
  } cases[] = {
      {"link", planted::link, "open " + at("lock") + ": Too many levels of symbolic links"},
      {"fifo", planted::fifo, at("lock") + " is not a regular file"},
      {"folder", planted::folder, "open " + at("lock") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(at("target"), "someone else's");
    plant(c.what, at("lock"), at("target"));
    auto lock = lock_folder(dir_);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text, c.error);
    EXPECT_EQ(text_of(at("target")), "someone else's");
    fs::remove(at("lock"));
  }
}

TEST_F(files, a_folder_that_takes_no_new_file_is_locked_itself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable";
  const std::string folder = at("data");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  if (std::system(("chattr +i " + folder + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable folders on this file system";
  auto first = lock_folder(folder);
  bool second_free = lock_is_free(folder);
  bool planted_file = fs::exists(folder + "/lock");
  std::system(("chattr -i " + folder).c_str());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(*first) << "taken";
  EXPECT_FALSE(second_free);
  EXPECT_FALSE(planted_file);
}

TEST(path, joins_and_splits_at_separators) {
  struct {
    const char* folder;
    const char* name;
    const char* joined;
  } joins[] = {
      {"/x/quorvel", "devices.json", "/x/quorvel/devices.json"},
      {"/x/quorvel/", "devices.json", "/x/quorvel/devices.json"},
      {"", "devices.json", "devices.json"},
      {".", "quorvel-1.log", "./quorvel-1.log"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(join_path(c.folder, c.name), c.joined);
  }
  struct {
    const char* path;
    const char* parent;
  } parents[] = {
      {"/x/quorvel/devices.json", "/x/quorvel"},
      {"/x//quorvel", "/x"},
      {"/devices.json", "/"},
      {"devices.json", "."},
      {"quorvel/", "quorvel"},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_folder(c.path), c.parent);
  }
}

}  // namespace
}  // namespace quorvel
