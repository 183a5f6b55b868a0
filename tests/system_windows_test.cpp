// The Windows system platform files, run under Wine: files and folders on wide paths, the
// roaming application-data folder, local time, the executable's path, and starting a program
// with the same words it was given.

#include "platform/windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "path.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "update.hpp"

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
  // SYSTEM and the Administrators may own the data folder; the guests may not.
  sid_of guests(WinBuiltinGuestsSid);
  std::wstring wide = widen(folder);
  DWORD code = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       guests.get(), nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS) GTEST_SKIP() << "cannot give a folder away: " << system_message(code);
  // Wine takes a file's owner from its Unix owner, whatever was set.
  if (!::EqualSid(security_of(folder).owner, guests.get()))
    GTEST_SKIP() << "the system kept the folder's owner";
  auto checked = check_private_folder(folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "unsafe folder " + folder + ": owned by another user");
}

// The running user, from the process's token.
std::vector<unsigned char> running_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> info(256);
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST_F(wide_folder, make_folder_makes_the_user_the_owner) {
  ASSERT_TRUE(make_folder(in("mine\\inner")));
  std::vector<unsigned char> user = running_user();
  for (const std::string& folder : {in("mine"), in("mine\\inner")}) {
    SCOPED_TRACE(folder);
    security_of found(folder);
    ASSERT_NE(found.owner, nullptr);
    EXPECT_TRUE(::EqualSid(found.owner, user.data()));
  }
}

// The data folder's rule over owners and access lists. The first three entries are what a
// user's profile passes on to the folders made in it.
TEST(judge_folder, accepts_the_user_system_and_administrators_and_nobody_else_writing) {
  using enum trustee;
  constexpr std::uint32_t all = FILE_ALL_ACCESS, read = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  const access_entry u{user, true, false, all}, s{system, true, false, all},
      a{administrators, true, false, all};
  auto with = [&](std::vector<access_entry> more) {
    std::vector<access_entry> list{u, s, a};
    list.insert(list.end(), more.begin(), more.end());
    return std::optional(list);
  };
  using verdict = folder_verdict;
  const struct {
    const char* name;
    trustee owner;
    std::optional<std::vector<access_entry>> dacl;
    verdict want;
  } cases[] = {
      {"the user's own, as a profile makes it", user, with({}), verdict::safe},
      {"made by an elevated run: the Administrators own it", administrators, with({}),
       verdict::safe},
      {"SYSTEM owns it", system, with({}), verdict::safe},
      {"another user owns it", other, with({}), verdict::other_owner},
      {"everyone owns it", everyone, with({}), verdict::other_owner},
      {"the users group owns it", users, with({}), verdict::other_owner},
      {"no access list", user, std::nullopt, verdict::writable_by_others},
      {"no access list, the Administrators own it", administrators, std::nullopt,
       verdict::writable_by_others},
      {"an empty list lets nobody in", administrators, std::vector<access_entry>{}, verdict::safe},
      {"everyone may read", administrators, with({{everyone, true, false, read}}), verdict::safe},
      {"everyone may add files", administrators, with({{everyone, true, false, FILE_ADD_FILE}}),
       verdict::writable_by_others},
      {"signed-in users may delete", system, with({{signed_in, true, false, DELETE}}),
       verdict::writable_by_others},
      {"users may remove files", user, with({{users, true, false, FILE_DELETE_CHILD}}),
       verdict::writable_by_others},
      {"anonymous may change the list", user, with({{anonymous, true, false, WRITE_DAC}}),
       verdict::writable_by_others},
      {"another user may write", administrators, with({{other, true, false, all}}),
       verdict::writable_by_others},
      {"another user may take ownership", user, with({{other, true, false, WRITE_OWNER}}),
       verdict::writable_by_others},
      {"another user may read", administrators, with({{other, true, false, read}}), verdict::safe},
      {"another user, for new files only", administrators, with({{other, true, true, all}}),
       verdict::safe},
      {"the owner's stand-in", administrators,
       with({{creator, true, true, all}, {creator, true, false, all}}), verdict::safe},
      {"everyone's writes denied first", user,
       with({{everyone, false, false, all}, {users, true, false, all}}), verdict::safe},
      {"everyone's writes denied after the grant", user,
       with({{users, true, false, all}, {everyone, false, false, all}}),
       verdict::writable_by_others},
      // A single other trustee's grant is refused whatever was denied before it.
      {"another user's writes denied first", user,
       with({{other, false, false, all}, {other, true, false, all}}), verdict::writable_by_others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_folder(c.owner, c.dacl), c.want);
  }
}

// A security descriptor of our own, with an owner and the access list `entries`.
struct descriptor {
  descriptor(PSID owner, std::vector<EXPLICIT_ACCESS_W> entries) {
    EXPECT_EQ(::SetEntriesInAclW(ULONG(entries.size()), entries.data(), nullptr, &dacl),
              DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(::SetSecurityDescriptorOwner(&sd, owner, FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE));
  }
  ~descriptor() { ::LocalFree(dacl); }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;

  folder_verdict judge(PSID user) {
    PSID owner = nullptr;
    PACL list = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    EXPECT_TRUE(::GetSecurityDescriptorOwner(&sd, &owner, &defaulted));
    EXPECT_TRUE(::GetSecurityDescriptorDacl(&sd, &present, &list, &defaulted));
    return judge_folder(owner, present ? list : nullptr, user);
  }

  SECURITY_DESCRIPTOR sd{};
  PACL dacl = nullptr;
};

// The same rule over the system's own structures: the SIDs are told apart as the system names
// them, generic rights are mapped, and entries of another kind are passed over.
TEST(judge_folder, reads_real_owners_and_access_lists) {
  std::vector<unsigned char> user = running_user();
  sid_of system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid), everyone(WinWorldSid),
      users(WinBuiltinUsersSid), creator(WinCreatorOwnerSid);
  PSID other = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-1004336348-1177238915-682003330-1001", &other));
  auto profile = [&] {
    return std::vector{entry(user.data(), GENERIC_ALL), entry(system.get(), GENERIC_ALL),
                       entry(admins.get(), GENERIC_ALL),
                       entry(creator.get(), GENERIC_ALL, GRANT_ACCESS,
                             INHERIT_ONLY_ACE | SUB_CONTAINERS_AND_OBJECTS_INHERIT)};
  };
  auto plus = [&](EXPLICIT_ACCESS_W more) {
    auto list = profile();
    list.push_back(more);
    return list;
  };
  using verdict = folder_verdict;
  const struct {
    const char* name;
    PSID owner;
    std::vector<EXPLICIT_ACCESS_W> entries;
    verdict want;
  } cases[] = {
      {"the user's own", user.data(), profile(), verdict::safe},
      {"the Administrators'", admins.get(), profile(), verdict::safe},
      {"SYSTEM's", system.get(), profile(), verdict::safe},
      {"another user's", other, profile(), verdict::other_owner},
      {"the users group's", users.get(), profile(), verdict::other_owner},
      {"everyone may read", admins.get(), plus(entry(everyone.get(), GENERIC_READ)), verdict::safe},
      {"everyone may write (generic rights)", admins.get(),
       plus(entry(everyone.get(), GENERIC_WRITE)), verdict::writable_by_others},
      {"users may remove files", user.data(), plus(entry(users.get(), FILE_DELETE_CHILD)),
       verdict::writable_by_others},
      {"another user may do anything", system.get(), plus(entry(other, GENERIC_ALL)),
       verdict::writable_by_others},
      {"another user, for new files only", admins.get(),
       plus(entry(other, GENERIC_ALL, GRANT_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE)),
       verdict::safe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    descriptor d(c.owner, c.entries);
    EXPECT_EQ(d.judge(user.data()), c.want);
  }
  EXPECT_EQ(judge_folder(admins.get(), nullptr, user.data()), verdict::writable_by_others);
  ::LocalFree(other);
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

// MSYS and Cygwin shells set TZ to a zone name, which the C runtime would read as UTC.
TEST(local_time, a_zone_name_in_tz_gives_way_to_the_system_zone) {
  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  constexpr std::int64_t k_moment = 1709643789;  // 2024-03-05T13:03:09Z
  ::_putenv_s("TZ", "");
  ::_tzset();
  long system = to_local(k_moment).offset;
  const struct {
    const char* tz;
    bool dropped;
    long offset;
  } cases[] = {
      {"Europe/Berlin", true, system}, {":America/New_York", true, system},
      {"Etc/UTC", true, system},       {"CET-1", false, 3600},
      {"EST5EDT", false, -18000},      {"NST3:30", false, -12600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::_putenv_s("TZ", c.tz);
    ::_tzset();
    settle_time_zone();
    const char* now = std::getenv("TZ");
    EXPECT_EQ(now == nullptr || *now == '\0', c.dropped) << (now ? now : "");
    EXPECT_EQ(to_local(k_moment).offset, c.offset);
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

// A program started with `line` as its command line, ended when the value goes.
class running {
 public:
  running(const std::string& program, std::wstring line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    EXPECT_TRUE(::CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &started))
        << program;
    ::CloseHandle(started.hThread);
    process_.reset(started.hProcess);
  }
  ~running() { stop(); }
  running(const running&) = delete;
  running& operator=(const running&) = delete;

  bool ended() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  void stop() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 0);
    ::WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
  }

 private:
  unique_handle process_;
};

// A copy of a test helper at `path`, running: Windows lets nobody replace or remove the file
// meanwhile.
std::unique_ptr<running> run_copy(const std::string& helper, const std::string& path) {
  EXPECT_TRUE(::CopyFileW(widen(helper).c_str(), widen(path).c_str(), FALSE)) << path;
  return std::make_unique<running>(path, L"child sleep 60000");
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widen(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = narrow(found.cFileName);
    if (name != "." && name != "..") out.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::sort(out.begin(), out.end());
  return out;
}

// Two updates in one run: each old build waits, running from its renamed file, for the build
// that replaced it. The second swap finds the fixed old name taken by the first old build.
TEST_F(wide_folder, a_second_update_in_one_run_takes_a_numbered_old_name) {
  std::string app = in("app");
  ASSERT_TRUE(make_folder(app));
  std::string exe = join_path(app, "quorvel.exe"), old = exe + ".quorvel-old";
  std::string words = join_path(test_folder(), "quorvel_test_words.exe");
  std::string child = join_path(test_folder(), "quorvel_test_child.exe");
  ASSERT_TRUE(::CopyFileW(widen(words).c_str(), widen(exe).c_str(), TRUE));
  std::vector<std::unique_ptr<running>> waiting;
  waiting.push_back(run_copy(child, old));
  for (const char* taken : {".quorvel-old-2", ".quorvel-old-3"}) {
    SCOPED_TRACE(taken);
    std::string staged = join_path(app, ".quorvel-staged");
    ASSERT_TRUE(::CopyFileW(widen(words).c_str(), widen(staged).c_str(), FALSE));
    std::string report = in(std::string("ran") + taken);
    auto swapped = restart(staged, {report, "-auto-update"}, exe);
    ASSERT_TRUE(swapped) << swapped.error().text;
    // The new build ran with the arguments; its old build's name was free again after the
    // start (nothing runs from it in this test), and the staged file is gone.
    EXPECT_EQ(hex_lines(contents(report)), std::vector<std::string>{"-auto-update"});
    EXPECT_FALSE(exists(exe + taken));
    EXPECT_FALSE(exists(staged));
    // The build that just ran goes on running from the numbered name, as the next swap finds it.
    waiting.push_back(run_copy(child, exe + taken));
  }
  // A start while the old builds run leaves them; once they have ended, the next removes all.
  remove_old_build(exe);
  EXPECT_EQ(names_in(app),
            (std::vector<std::string>{"quorvel.exe", "quorvel.exe.quorvel-old",
                                      "quorvel.exe.quorvel-old-2", "quorvel.exe.quorvel-old-3"}));
  for (auto& w : waiting)
    w->stop();
  remove_old_build(exe);
  EXPECT_EQ(names_in(app), std::vector<std::string>{"quorvel.exe"});
}

// Whether a program holds `path` open without letting anyone rename or remove it.
bool held(const std::string& path) {
  unique_handle probe(::CreateFileW(widen(path).c_str(), DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !probe && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Virus scanners, backups and indexers open a new or a running program for a moment: the swap
// waits that out, and gives up on a longer hold as on any failure, with everything as it was.
TEST_F(wide_folder, the_swap_waits_out_a_short_hold_and_gives_up_on_a_long_one) {
  std::string app = in("app");
  ASSERT_TRUE(make_folder(app));
  std::string exe = join_path(app, "quorvel.exe"), staged = join_path(app, ".quorvel-staged");
  std::string words = join_path(test_folder(), "quorvel_test_words.exe");
  std::string child = join_path(test_folder(), "quorvel_test_child.exe");
  const struct {
    const char* name;
    bool new_build;  ///< the staged file is held, else the running build's
    int ms;
    bool swapped;
  } cases[] = {
      {"the new build held for a second", true, 1000, true},
      {"the running build held for a second", false, 1000, true},
      {"the running build held for ten seconds", false, 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(::CopyFileW(widen(child).c_str(), widen(exe).c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(widen(words).c_str(), widen(staged).c_str(), FALSE));
    std::string target = c.new_build ? staged : exe;
    running holder(child, L"child hold " + std::to_wstring(c.ms) + L" " + widen(target));
    for (int i = 0; i < 1000 && !held(target); ++i)
      ::Sleep(10);
    ASSERT_TRUE(held(target));
    std::string report = in("ran");
    ::DeleteFileW(widen(report).c_str());
    auto began = std::chrono::steady_clock::now();
    auto swapped = restart(staged, {report, "-auto-update"}, exe);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(exists(staged));
    EXPECT_FALSE(exists(exe + ".quorvel-old"));
    if (c.swapped) {
      ASSERT_TRUE(swapped) << swapped.error().text;
      EXPECT_EQ(contents(exe), contents(words));
      EXPECT_EQ(hex_lines(contents(report)), std::vector<std::string>{"-auto-update"});
      continue;
    }
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().text.starts_with("rename " + exe + " " + exe + ".quorvel-old: "))
        << swapped.error().text;
    // It waited the five seconds out, and gave up while the file was still held.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_FALSE(holder.ended());
    EXPECT_EQ(contents(exe), contents(child));
    EXPECT_FALSE(exists(report));
  }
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
