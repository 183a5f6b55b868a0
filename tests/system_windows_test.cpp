// The Windows system platform files, run under Wine: files and folders on wide paths, the
// roaming application-data folder, local time, the executable's path, and starting a program
// with the same words it was given.

#include "platform/windows.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"

namespace quorvel {
namespace {

bool exists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_folder(const std::string& path) {
  DWORD a = ::GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string contents(const std::string& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text && *text) << path;
  return text && *text ? **text : std::string();
}

// A new folder under the system's temporary folder, with a name outside every code page, so
// that any narrow ("A") call on the way would fail; removed with everything in it.
class wide_folder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    DWORD n = ::GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    base_ = join_path(narrow(std::wstring_view(temp, n)),
                      "quorvel Zählung ☃ " + std::to_string(::GetCurrentProcessId()));
    ASSERT_TRUE(make_folder(base_)) << base_;
  }
  void TearDown() override { remove_tree(widen(base_)); }

  std::string in(std::string_view name) const { return join_path(base_, name); }

 private:
  static void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(path);
        else
          ::DeleteFileW(path.c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
  }

  std::string base_;
};

TEST_F(wide_folder, make_folder_creates_every_missing_parent) {
  const char* cases[] = {"a", "b\\c\\d", "e/f/g", "h\\i/", "日本\\語"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(make_folder(in(name)));
    EXPECT_TRUE(is_folder(in(name)));
    // Again: an existing folder is no error.
    EXPECT_TRUE(make_folder(in(name)));
  }
}

TEST_F(wide_folder, make_folder_over_a_file_fails_with_the_path) {
  ASSERT_TRUE(create_new(in("plain"), "x", file_mode::owner_only));
  for (const char* name : {"plain", "plain\\below"}) {
    SCOPED_TRACE(name);
    auto made = make_folder(in(name));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().text.starts_with("mkdir " + in("plain"))) << made.error().text;
  }
}

TEST_F(wide_folder, read_file_tells_missing_from_unreadable) {
  auto none = read_file(in("missing.json"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto below = read_file(in("no-folder\\missing.json"));
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below);
  // A folder opens as no file: the system's words follow the operation and the path.
  ASSERT_TRUE(make_folder(in("folder")));
  auto folder = read_file(in("folder"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text.starts_with("open " + in("folder") + ": "));
  EXPECT_GT(folder.error().text.size(), ("open " + in("folder") + ": ").size());
}

TEST_F(wide_folder, replace_file_writes_the_whole_text_and_leaves_no_temporary) {
  std::string path = in("devices.json");
  std::string tmp = in("devices.tmp");
  ASSERT_TRUE(replace_file(path, tmp, "{\n  \"Order\": 1\n}"));
  EXPECT_EQ(contents(path), "{\n  \"Order\": 1\n}");
  // LF stays LF: nothing translates line ends on the way.
  std::string big(300000, 'x');
  big += "\n\r\n\x1a";
  ASSERT_TRUE(replace_file(path, tmp, big));
  EXPECT_EQ(contents(path), big);
  EXPECT_FALSE(exists(tmp));
}

TEST_F(wide_folder, replace_file_keeps_the_old_text_when_it_fails) {
  std::string path = in("devices.json");
  ASSERT_TRUE(replace_file(path, in("devices.tmp"), "old"));
  // The temporary cannot be made: its folder is missing.
  auto failed = replace_file(path, in("gone\\devices.tmp"), "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("open " + in("gone\\devices.tmp")));
  // The rename cannot happen: a folder sits where the file should go.
  ASSERT_TRUE(make_folder(in("taken")));
  auto blocked = replace_file(in("taken"), in("taken.tmp"), "new");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text.starts_with("rename " + in("taken.tmp") + " " + in("taken")));
  EXPECT_FALSE(exists(in("taken.tmp")));
  EXPECT_EQ(contents(path), "old");
}

TEST_F(wide_folder, append_file_rotates_only_past_the_limit) {
  std::string log = in("events.log");
  ASSERT_TRUE(append_file(log, "one\n", 8));
  ASSERT_TRUE(append_file(log, "two\n", 8));
  // Exactly at the limit: still appended.
  ASSERT_TRUE(append_file(log, "three\n", 8));
  EXPECT_EQ(contents(log), "one\ntwo\nthree\n");
  EXPECT_FALSE(exists(log + ".1"));
  // Past it: set aside, and the line starts the new file.
  ASSERT_TRUE(append_file(log, "four\n", 8));
  EXPECT_EQ(contents(log + ".1"), "one\ntwo\nthree\n");
  EXPECT_EQ(contents(log), "four\n");
  // A second rotation replaces the older generation.
  ASSERT_TRUE(append_file(log, "five and more\n", 8));
  ASSERT_TRUE(append_file(log, "six\n", 8));
  EXPECT_EQ(contents(log + ".1"), "four\nfive and more\n");
  EXPECT_EQ(contents(log), "six\n");
}

TEST_F(wide_folder, append_file_appends_beside_an_open_reader) {
  std::string log = in("events.log");
  ASSERT_TRUE(append_file(log, "one\n", 100));
  // Another program (or instance) holding the log open must not stop the next line.
  unique_handle reader(::CreateFileW(widen(log).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(append_file(log, "two\n", 100));
  EXPECT_EQ(contents(log), "one\ntwo\n");
}

TEST_F(wide_folder, create_new_never_replaces) {
  std::string path = in("quorvel-1804289383.log");
  auto first = create_new(path, "lines", file_mode::owner_only);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_new(path, "other", file_mode::executable);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(contents(path), "lines");
  auto nowhere = create_new(in("gone\\x.log"), "x", file_mode::owner_only);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().text.starts_with("create " + in("gone\\x.log") + ": "));
}

TEST_F(wide_folder, rename_file_replaces_and_remove_file_removes) {
  ASSERT_TRUE(create_new(in("a"), "A", file_mode::owner_only));
  ASSERT_TRUE(create_new(in("b"), "B", file_mode::owner_only));
  ASSERT_TRUE(rename_file(in("a"), in("b")));
  EXPECT_EQ(contents(in("b")), "A");
  EXPECT_FALSE(exists(in("a")));
  auto missing = rename_file(in("a"), in("c"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("rename " + in("a") + " " + in("c") + ": "));
  remove_file(in("b"));
  EXPECT_FALSE(exists(in("b")));
  remove_file(in("b"));
}

TEST(config_folder, is_the_roaming_application_data_folder) {
  auto folder = config_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(is_folder(*folder)) << *folder;
  std::string lower;
  for (char c : *folder)
    lower += char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.ends_with("\\appdata\\roaming")) << *folder;
}

TEST(local_time, offset_and_fields_follow_the_zone) {
  struct entry {
    const char* zone;
    std::int64_t seconds;
    long offset;
    int year, month, day, hour, minute, weekday;
  };
  // 2024-03-05T13:03:09Z is 1709643789; -1 is the last second of 1969.
  const entry cases[] = {
      {"UTC0", 1709643789, 0, 2024, 3, 5, 13, 3, 2},
      {"CET-1", 1709643789, 3600, 2024, 3, 5, 14, 3, 2},
      {"NST3:30", 1709643789, -12600, 2024, 3, 5, 9, 33, 2},
      {"ABC-11", 1709643789, 39600, 2024, 3, 6, 0, 3, 3},
      {"UTC0", -1, 0, 1969, 12, 31, 23, 59, 3},
      {"CET-1", -1, 3600, 1970, 1, 1, 0, 59, 4},
  };
  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    ::_putenv_s("TZ", c.zone);
    ::_tzset();
    local_time l = to_local(c.seconds);
    EXPECT_EQ(l.offset, c.offset);
    EXPECT_EQ(l.fields.tm_year + 1900, c.year);
    EXPECT_EQ(l.fields.tm_mon + 1, c.month);
    EXPECT_EQ(l.fields.tm_mday, c.day);
    EXPECT_EQ(l.fields.tm_hour, c.hour);
    EXPECT_EQ(l.fields.tm_min, c.minute);
    EXPECT_EQ(l.fields.tm_wday, c.weekday);
  }
  ::_putenv_s("TZ", old.c_str());
  ::_tzset();
}

std::string test_folder() {
  auto self = executable();
  return self ? parent_folder(*self) : std::string();
}

TEST(executable, is_this_test_program) {
  auto self = executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("\\system_windows_test.exe")) << *self;
  EXPECT_TRUE(exists(*self));
}

std::vector<std::string> hex_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string word;
    for (size_t i = start; i + 1 < end; i += 2)
      word += char(std::stoi(text.substr(i, 2), nullptr, 16));
    out.push_back(word);
  }
  return out;
}

TEST_F(wide_folder, started_program_reads_the_same_words) {
  const std::vector<std::string> words = {
      "-interface",
      "Ethernet 2",
      "-devices=192.168.1.5, 192.168.1.6",
      "",
      "a\"b",
      "C:\\Program Files\\x\\",
      "\\\\server\\share",
      "back\\\\\"slash",
      "tab\there",
      "Wi-Fi Zählung",
      "日本語",
      "\U0001F600",
      "-auto-update",
      "end\\",
  };
  std::string report = in("words.txt");
  std::vector<std::string> args{report};
  args.insert(args.end(), words.begin(), words.end());
  auto child = start(join_path(test_folder(), "quorvel_test_words.exe"), args);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(wait(std::move(*child)));
  auto got = hex_lines(contents(report));
  ASSERT_EQ(got.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(got[i], words[i]) << "word " << i;
}

TEST_F(wide_folder, wait_reports_the_exit_status) {
  std::string program = join_path(test_folder(), "quorvel_test_words.exe");
  for (const char* status : {"0", "3", "255"}) {
    SCOPED_TRACE(status);
    ::_putenv_s("QUORVEL_TEST_STATUS", status);
    auto child = start(program, {in("words.txt")});
    ASSERT_TRUE(child);
    auto done = wait(std::move(*child));
    if (std::string(status) == "0") {
      EXPECT_TRUE(done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, std::string("exit status ") + status);
    }
  }
  ::_putenv_s("QUORVEL_TEST_STATUS", "");
}

TEST(start, a_missing_program_is_an_error_with_its_path) {
  std::string program = join_path(test_folder(), "no such program.exe");
  auto child = start(program, {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().text.starts_with("start " + program + ": ")) << child.error().text;
}

}  // namespace
}  // namespace quorvel
