// The Windows system platform files, run under Wine: files and folders on wide paths, the
// roaming application-data folder, local time, the executable's path, and starting a program
// with the same words it was given.

#include "platform/windows.hpp"

#include <aclapi.h>

#include <algorithm>
#include <cstdio>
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
  const std::string& base() const { return base_; }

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
  std::string tmp = in("devices.tmp.1");
  auto done = replace_file(path, tmp, "{\n  \"Order\": 1\n}");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(contents(path), "{\n  \"Order\": 1\n}");
  // LF stays LF: nothing translates line ends on the way.
  std::string big(300000, 'x');
  big += "\n\r\n\x1a";
  done = replace_file(path, tmp, big);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(contents(path), big);
  EXPECT_FALSE(exists(tmp));
}

TEST_F(wide_folder, replace_file_leaves_a_file_at_its_temporary_name_alone) {
  // Another writer's text, half written: neither removed, nor written into, nor moved in.
  std::string path = in("devices.json");
  ASSERT_TRUE(create_new(path, "old", file_mode::owner_only));
  ASSERT_TRUE(create_new(in("devices.tmp.1"), "half", file_mode::owner_only));
  auto done = replace_file(path, in("devices.tmp.1"), "new");
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(contents(path), "old");
  EXPECT_EQ(contents(in("devices.tmp.1")), "half");
}

TEST_F(wide_folder, folder_names_lists_every_entry_once_with_its_whole_name) {
  ASSERT_TRUE(create_new(in("devices.tmp.42"), "x", file_mode::owner_only));
  ASSERT_TRUE(create_new(in("Zählung ☃"), "x", file_mode::owner_only));
  ASSERT_TRUE(make_folder(in("sub")));
  auto names = folder_names(base());
  ASSERT_TRUE(names) << names.error().text;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Zählung ☃", "devices.tmp.42", "sub"}));
  auto missing = folder_names(in("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("open " + in("gone") + ": "))
      << missing.error().text;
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

// Gives `path` an access list of its own: `entries`, none inherited from its parent.
void set_access(const std::string& path, std::vector<EXPLICIT_ACCESS_W> entries) {
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(ULONG(entries.size()), entries.data(), nullptr, &acl),
            DWORD(ERROR_SUCCESS));
  std::wstring wide = widen(path);
  DWORD code = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  ASSERT_EQ(code, DWORD(ERROR_SUCCESS)) << system_message(code);
}

// The access list and owner `path` has now, as the system reads them back.
struct security_of {
  explicit security_of(const std::string& path) {
    EXPECT_EQ(::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
  }
  ~security_of() { ::LocalFree(descriptor); }
  security_of(const security_of&) = delete;
  security_of& operator=(const security_of&) = delete;

  // Whether an entry allows `who` all of `rights` on the folder itself.
  bool grants(PSID who, DWORD rights) const {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    ::MapGenericMask(&rights, &mapping);
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* found = nullptr;
      if (!::GetAce(dacl, i, &found)) return false;
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(found);
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
          !(ace->Header.AceFlags & INHERIT_ONLY_ACE) && ::EqualSid(&ace->SidStart, who) &&
          (ace->Mask & rights) == rights)
        return true;
    }
    return false;
  }

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

struct sid_of {
  explicit sid_of(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof bytes;
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, bytes, &size));
  }
  PSID get() { return bytes; }
  unsigned char bytes[SECURITY_MAX_SID_SIZE];
};

EXPLICIT_ACCESS_W entry(PSID who, DWORD rights, ACCESS_MODE mode = GRANT_ACCESS,
                        DWORD inherit = NO_INHERITANCE) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = rights;
  e.grfAccessMode = mode;
  e.grfInheritance = inherit;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  e.Trustee.ptstrName = static_cast<LPWSTR>(who);
  return e;
}

TEST_F(wide_folder, check_private_folder_admits_the_folders_the_program_makes) {
  ASSERT_TRUE(make_folder(in("data\\quorvel")));
  for (const std::string& folder : {in("data"), in("data\\quorvel")}) {
    SCOPED_TRACE(folder);
    auto checked = check_private_folder(folder);
    EXPECT_TRUE(checked) << checked.error().text;
  }
  auto appdata = config_folder();
  ASSERT_TRUE(appdata);
  std::string data =
      join_path(*appdata, "quorvel-check-" + std::to_string(::GetCurrentProcessId()));
  ASSERT_TRUE(make_folder(data));
  auto checked = check_private_folder(data);
  ::RemoveDirectoryW(widen(data).c_str());
  EXPECT_TRUE(checked) << checked.error().text;
  auto missing = check_private_folder(in("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("stat " + in("gone") + ": "))
      << missing.error().text;
}

TEST_F(wide_folder, check_private_folder_refuses_a_folder_others_may_write) {
  sid_of everyone(WinWorldSid), users(WinBuiltinUsersSid), signed_in(WinAuthenticatedUserSid),
      anonymous(WinAnonymousSid), system(WinLocalSystemSid);
  auto mine = [&] { return entry(system.get(), GENERIC_ALL); };
  const struct {
    const char* name;
    std::vector<EXPLICIT_ACCESS_W> entries;
    bool refused;
  } cases[] = {
      {"the system alone", {mine()}, false},
      {"everyone may read and list",
       {mine(), entry(everyone.get(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)},
       false},
      {"everyone may write", {mine(), entry(everyone.get(), GENERIC_WRITE)}, true},
      {"everyone may add files", {mine(), entry(everyone.get(), FILE_ADD_FILE)}, true},
      {"users may remove files", {mine(), entry(users.get(), FILE_DELETE_CHILD)}, true},
      {"signed-in users may do anything", {mine(), entry(signed_in.get(), GENERIC_ALL)}, true},
      {"anonymous may change the list", {mine(), entry(anonymous.get(), WRITE_DAC)}, true},
      // Passed on to what is made inside only: not a right on the folder itself.
      {"for new files only",
       {mine(),
        entry(everyone.get(), GENERIC_WRITE, GRANT_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE)},
       false},
      {"denied first",
       {mine(),
        entry(everyone.get(),
              FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                  WRITE_OWNER,
              DENY_ACCESS),
        entry(users.get(), GENERIC_WRITE)},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = in("data" + std::to_string(n++));
    ASSERT_TRUE(make_folder(folder));
    set_access(folder, c.entries);
    auto checked = check_private_folder(folder);
    // Wine keeps of an access list only what the Unix mode bits can hold (the owner and
    // everyone): an entry it dropped cannot be checked here.
    const EXPLICIT_ACCESS_W& last = c.entries.back();
    if (c.refused && checked &&
        !security_of(folder).grants(static_cast<PSID>(last.Trustee.ptstrName),
                                    last.grfAccessPermissions)) {
      std::printf("not kept by this system, not checked: %s\n", c.name);
      continue;
    }
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, "unsafe folder " + folder + ": writable by others");
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
    }
  }
  // No access list at all: everyone may do everything.
  std::string open = in("open");
  ASSERT_TRUE(make_folder(open));
  std::wstring wide = widen(open);
  ASSERT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr),
            DWORD(ERROR_SUCCESS));
  auto checked = check_private_folder(open);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "unsafe folder " + open + ": writable by others");
}

TEST_F(wide_folder, check_private_folder_refuses_a_folder_of_another_owner) {
  std::string folder = in("theirs");
  ASSERT_TRUE(make_folder(folder));
  sid_of system(WinLocalSystemSid);
  std::wstring wide = widen(folder);
  DWORD code = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       system.get(), nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS) GTEST_SKIP() << "cannot give a folder away: " << system_message(code);
  // Wine takes a file's owner from its Unix owner, whatever was set.
  if (!::EqualSid(security_of(folder).owner, system.get()))
    GTEST_SKIP() << "the system kept the folder's owner";
  auto checked = check_private_folder(folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "unsafe folder " + folder + ": owned by another user");
}

TEST_F(wide_folder, append_file_writes_only_into_a_plain_file) {
  // A folder at the log's name.
  std::string log = in("events.log");
  ASSERT_TRUE(make_folder(log));
  EXPECT_FALSE(append_file(log, "line\n", 1u << 20));
  EXPECT_TRUE(is_folder(log));
  // A pipe: no line goes to whoever listens there.
  std::string pipe = "\\\\.\\pipe\\quorvel-log-" + std::to_string(::GetCurrentProcessId());
  unique_handle server(::CreateNamedPipeW(widen(pipe).c_str(), PIPE_ACCESS_INBOUND,
                                          PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server);
  auto piped = append_file(pipe, "line\n", 1u << 20);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().text, pipe + " is not a regular file");
  char got[16];
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(server.get(), got, sizeof got, &n, nullptr) && n > 0);
}

TEST_F(wide_folder, files_written_never_go_through_a_link_at_their_name) {
  std::string target = in("target");
  ASSERT_TRUE(create_new(target, "someone else's\n", file_mode::owner_only));
  for (const char* name : {"devices.tmp", "events.log"}) {
    SCOPED_TRACE(name);
    if (!::CreateSymbolicLinkW(widen(in(name)).c_str(), widen(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      GTEST_SKIP() << "no symbolic links here: " << system_message(::GetLastError());
    DWORD attributes = ::GetFileAttributesW(widen(in(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      GTEST_SKIP() << "a symbolic link here is no reparse point";
  }
  // The temporary file's name is taken by the link, which is left as it is.
  auto replaced = replace_file(in("devices.json"), in("devices.tmp"), "inventory");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(exists(in("devices.json")));
  EXPECT_TRUE(exists(in("devices.tmp")));
  // The log's link is refused.
  auto appended = append_file(in("events.log"), "line\n", 1u << 20);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, in("events.log") + " is not a regular file");
  EXPECT_EQ(contents(target), "someone else's\n");
}

// Run by e2e/wine_file_limit.py, under a file-size limit of QUORVEL_FILE_LIMIT bytes.
TEST_F(wide_folder, append_file_takes_back_a_write_cut_short) {
  const char* limit_text = std::getenv("QUORVEL_FILE_LIMIT");
  if (!limit_text) GTEST_SKIP() << "runs under a file-size limit (e2e/wine_file_limit.py)";
  size_t limit = std::stoul(limit_text);
  std::string log = in("events.log");
  std::string first = std::string(limit / 2, 'a') + "\n";
  ASSERT_TRUE(append_file(log, first, 1u << 20));
  // The part of the line that fitted is taken back: the file holds whole lines only.
  auto cut = append_file(log, std::string(limit, 'b') + "\n", 1u << 20);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text.starts_with("write " + log + ": ")) << cut.error().text;
  EXPECT_EQ(contents(log), first);
  // The next line that fits follows on a line of its own.
  ASSERT_TRUE(append_file(log, "c\n", 1u << 20));
  EXPECT_EQ(contents(log), first + "c\n");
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

// Whether `folder`'s lock is free: taken and given back again at once.
bool lock_is_free(const std::string& folder) {
  auto lock = lock_folder(folder);
  EXPECT_TRUE(lock) << lock.error().text;
  return lock && *lock;
}

TEST_F(wide_folder, a_folder_lock_keeps_out_every_other_holder_until_it_is_given_up) {
  auto first = lock_folder(base());
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first && **first);
  // Another handle on the file, as another process opens it, finds the lock taken.
  EXPECT_FALSE(lock_is_free(base()));
  (*first)->release();
  EXPECT_FALSE(**first);
  EXPECT_TRUE(lock_is_free(base()));
  auto again = lock_folder(base());
  ASSERT_TRUE(again && *again);
  folder_lock moved = std::move(**again);
  EXPECT_FALSE(lock_is_free(base()));
  moved = folder_lock();
  EXPECT_TRUE(lock_is_free(base()));
}

TEST_F(wide_folder, a_lock_left_by_a_killed_process_blocks_nothing) {
  // The helper takes the lock, writes its report, and is ended by the system once told to, the
  // lock still held.
  std::string program = join_path(test_folder(), "quorvel_test_words.exe");
  std::string report = in("words.txt");
  ::_putenv_s("QUORVEL_TEST_LOCK", base().c_str());
  auto child = start(program, {report});
  ::_putenv_s("QUORVEL_TEST_LOCK", "");
  ASSERT_TRUE(child) << child.error().text;
  for (int i = 0; i < 500 && !exists(report); ++i)
    ::Sleep(10);
  ASSERT_TRUE(exists(report));
  EXPECT_FALSE(lock_is_free(base())) << "held by the helper";
  ASSERT_TRUE(create_new(report + ".done", "", file_mode::owner_only));
  auto ended = wait(std::move(*child));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "exit status 9");
  EXPECT_TRUE(exists(in("lock"))) << "the file stays behind";
  EXPECT_TRUE(lock_is_free(base()));
}

TEST_F(wide_folder, a_folder_lock_never_goes_through_a_link_at_its_name) {
  ASSERT_TRUE(make_folder(in("elsewhere")));
  if (!::CreateSymbolicLinkW(widen(in("lock")).c_str(), widen(in("elsewhere")).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here: " << system_message(::GetLastError());
  DWORD attributes = ::GetFileAttributesW(widen(in("lock")).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "a symbolic link here is no reparse point";
  auto lock = lock_folder(base());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text, in("lock") + " is not a regular file");
}

TEST(start, a_missing_program_is_an_error_with_its_path) {
  std::string program = join_path(test_folder(), "no such program.exe");
  auto child = start(program, {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().text.starts_with("start " + program + ": ")) << child.error().text;
}

}  // namespace
}  // namespace quorvel
