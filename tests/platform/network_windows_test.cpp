// The Windows network platform files: adapter lists, command lines, ICMP replies, the program
// runner with real processes, and (inside the namespaces of tests/e2e/wine_network_e2e.py)
// adapters, probes, names and the neighbour table of real hosts.

#include "platform/windows.hpp"

#include <shellapi.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/network_helpers.hpp"
#include "platform/adapters.hpp"
#include "platform/ping.hpp"
#include "platform/process.hpp"
#include "services/discovery.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::since;

// The folder of this test program, where the build puts its helper programs.
std::string test_folder() {
  wchar_t path[MAX_PATH];
  // The returned length leaves out the terminating null, so the view holds just the path. Cutting
  // at the last separator drops it too: "C:\b\t.exe" gives "C:\b", and callers add their own
  // backslash.
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string text = narrow(std::wstring_view(path, n));
  return text.substr(0, text.find_last_of("\\/"));
}

const std::string& child() {
  // Built on the first call and kept until the program ends, so the reference stays valid. The
  // initialisation of a local static is thread-safe, which matters because one test calls this
  // from four threads at once.
  static const std::string path = test_folder() + "\\quorvel_test_child.exe";
  return path;
}

std::string environment(const wchar_t* name) {
  wchar_t value[32768];
  DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
  // The call returns 0 for a variable that is missing or empty, and the size needed when the
  // buffer is too small. Both give an empty string here, so callers cannot tell unset from empty.
  return n > 0 && n < 32768 ? narrow(std::wstring_view(value, n)) : std::string();
}

// Sets PATH for the test's lifetime and puts the old one back.
class scoped_path {
 public:
  // The old value is read in the initializer list, before the body overwrites PATH. PATH belongs
  // to the whole process, so two of these must end in reverse order of their creation for the
  // right value to come back.
  explicit scoped_path(const std::string& path) : old_(environment(L"PATH")) {
    ::SetEnvironmentVariableW(L"PATH", widen(path).c_str());
  }
  ~scoped_path() { ::SetEnvironmentVariableW(L"PATH", widen(old_).c_str()); }

 private:
  std::string old_;
};

// --- command lines ---

TEST(quote_argument, command_line_gives_every_argument_back) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "q\"uote",
      "\"",
      "\\",
      "back\\slash",
      "trail\\",
      "trail\\\\",
      "\\\"",
      "a\\\\\"b",
      "c:\\dir with space\\",
      "Ethernet \xe2\x80\x93 B\xc3\xbcro",
      "%PATH%",
  };
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    // The program name comes first because the parser reads the first word by other rules than the
    // rest. The word after the argument shows that it ended in the right place: an unclosed quote
    // would swallow "tail", and a lost empty argument would leave two words instead of three.
    std::string line = quote_argument("prog.exe") + " " + quote_argument(arg) + " tail";
    int count = 0;
    wchar_t** parsed = ::CommandLineToArgvW(widen(line).c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) {
      back.push_back(narrow(parsed[i]));
    }
    ::LocalFree(parsed);
    EXPECT_EQ(back, (std::vector<std::string>{"prog.exe", arg, "tail"}));
  }
}

// --- adapter lists ---

// One adapter of a hand-made GetAdaptersAddresses list, with its addresses.
struct fake_adapter {
  IP_ADAPTER_ADDRESSES adapter{};
  std::wstring name;
  // Runs parallel to unicast: entry j here is the socket address of entry j there. The storage
  // type is large enough for both IPv4 and IPv6.
  std::vector<sockaddr_storage> addresses;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast;
};

// Both pointers view the same storage. IPv4 is tried first and IPv6 only if that fails, and the
// family is set after a successful parse, so text that is neither keeps family 0.
sockaddr_storage socket_address(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return storage;
}

// Fills both vectors together but sets no pointers, because a later push_back may move the
// elements. The pointers are set by link() once the list is complete.
void add(fake_adapter& f, const char* address, UINT8 length) {
  f.addresses.push_back(socket_address(address));
  IP_ADAPTER_UNICAST_ADDRESS u{};
  u.OnLinkPrefixLength = length;
  f.unicast.push_back(u);
}

// Links the adapters and their addresses into the list the system would hand out.
const IP_ADAPTER_ADDRESSES* link(std::vector<fake_adapter>& list) {
  // The pointers set here lead into the vectors and strings of the list itself, so nothing may be
  // added, moved or destroyed while the result is in use. With four adapters, the first three
  // point to their successor and the last has a null Next.
  for (std::size_t i = 0; i < list.size(); ++i) {
    fake_adapter& f = list[i];
    f.adapter.FriendlyName = f.name.data();
    f.adapter.Next = i + 1 < list.size() ? &list[i + 1].adapter : nullptr;
    for (std::size_t j = 0; j < f.unicast.size(); ++j) {
      auto* sa = reinterpret_cast<sockaddr*>(&f.addresses[j]);
      f.unicast[j].Address.lpSockaddr = sa;
      // The length must match the family, since code that turns the address into text may depend
      // on it.
      f.unicast[j].Address.iSockaddrLength =
          sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      f.unicast[j].Next = j + 1 < f.unicast.size() ? &f.unicast[j + 1] : nullptr;
    }
    f.adapter.FirstUnicastAddress = f.unicast.empty() ? nullptr : f.unicast.data();
  }
  // An empty list is a null pointer, the same input that the test for an empty list passes
  // directly.
  return list.empty() ? nullptr : &list.front().adapter;
}

TEST(interfaces_of, reads_name_index_state_hardware_and_addresses) {
  ASSERT_TRUE(winsock());
  std::vector<fake_adapter> list(4);
  list[0].name = L"Ethernet \u2013 B\u00fcro";
  list[0].adapter.IfIndex = 7;
  list[0].adapter.IfType = IF_TYPE_ETHERNET_CSMACD;
  list[0].adapter.OperStatus = IfOperStatusUp;
  list[0].adapter.PhysicalAddressLength = 6;
  // Mixed values on purpose: 0x00 and 0x01 must keep their leading zero and 0xAB must come out in
  // lower case. The other adapters leave the length at 0, which must give an empty string.
  const BYTE mac[] = {0x00, 0x1b, 0x63, 0xAB, 0x01, 0xff};
  std::copy(std::begin(mac), std::end(mac), list[0].adapter.PhysicalAddress);
  // A link-local IPv6 address goes first, so the expected list shows that the order is kept and
  // that IPv6 addresses are not dropped at this step. Filtering comes later, in eligible().
  add(list[0], "fe80::1", 64);
  add(list[0], "192.168.1.10", 24);
  add(list[0], "10.1.2.3", 8);
  list[1].name = L"Loopback Pseudo-Interface 1";
  list[1].adapter.IfIndex = 1;
  list[1].adapter.IfType = IF_TYPE_SOFTWARE_LOOPBACK;
  list[1].adapter.OperStatus = IfOperStatusUp;
  add(list[1], "127.0.0.1", 8);
  list[2].name = L"Wi-Fi";
  list[2].adapter.IfIndex = 12;
  list[2].adapter.IfType = IF_TYPE_IEEE80211;
  list[2].adapter.OperStatus = IfOperStatusDown;
  add(list[2], "192.168.7.2", 24);
  list[3].name = L"IPv6 only";
  // IfIndex stays 0 on this adapter, so the expected index 9 can only come from the IPv6 index.
  list[3].adapter.Ipv6IfIndex = 9;
  list[3].adapter.OperStatus = IfOperStatusUp;
  add(list[3], "2001:db8::5", 48);

  auto got = interfaces_of(link(list));
  // Stops the test on a wrong count, because the loop below uses the same index for the expected
  // array of four.
  ASSERT_EQ(got.size(), 4u);
  struct {
    const char* name;
    std::int64_t index;
    bool up, loopback;
    const char* mac;
    std::vector<std::string> addresses;
  } expected[] = {
      {"Ethernet \xe2\x80\x93 B\xc3\xbcro",
       7,
       true,
       false,
       "00:1b:63:ab:01:ff",
       {"fe80::1/64", "192.168.1.10/24", "10.1.2.3/8"}},
      {"Loopback Pseudo-Interface 1", 1, true, true, "", {"127.0.0.1/8"}},
      {"Wi-Fi", 12, false, false, "", {"192.168.7.2/24"}},
      {"IPv6 only", 9, true, false, "", {"2001:db8::5/48"}},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].index, expected[i].index);
    EXPECT_EQ(got[i].up, expected[i].up);
    EXPECT_EQ(got[i].loopback, expected[i].loopback);
    EXPECT_EQ(got[i].mac, expected[i].mac);
    EXPECT_EQ(got[i].addresses, expected[i].addresses);
  }
  // Only the private IPv4 addresses of the adapter that is up and not loopback qualify.
  auto nets = eligible(got);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].IP, "192.168.1.10");
  EXPECT_EQ(nets[0].Link, "Ethernet");
  EXPECT_EQ(nets[1].Range.text(), "10.0.0.0/8");
}

TEST(interfaces_of, an_empty_list_has_no_interfaces) {
  EXPECT_TRUE(interfaces_of(nullptr).empty());
}

// --- ICMP replies ---

TEST(echo_outcome, reads_status_and_round_trip_of_the_first_reply) {
  // The failing rows that carry a round trip, 900 and 5, show that it is not passed on without a
  // reply. The last row has a success status but a count of 0, so the count has to be looked at as
  // well as the buffer.
  struct {
    const char* name;
    DWORD replies;
    ULONG status;
    ULONG round_trip;
    std::int64_t outcome;
  } cases[] = {
      {"reply", 1, IP_SUCCESS, 17, 17},
      {"reply within the millisecond", 1, IP_SUCCESS, 0, 0},
      {"host unreachable", 1, IP_DEST_HOST_UNREACHABLE, 0, k_miss},
      {"timed out", 1, IP_REQ_TIMED_OUT, 900, k_miss},
      {"no reply stored", 0, IP_SUCCESS, 5, k_miss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(ICMP_ECHO_REPLY) unsigned char buffer[128] = {};
    // The platform's layout: the status at byte 4, the round trip at byte 8.
    std::memcpy(buffer + 4, &c.status, 4);
    // Written at a fixed offset into raw bytes, not through the structure, so the test pins the
    // layout that echo_outcome() must read.
    std::memcpy(buffer + 8, &c.round_trip, 4);
    EXPECT_EQ(echo_outcome(c.replies, buffer), c.outcome);
  }
}

// --- running programs ---

TEST(command, captures_standard_output_only) {
  // The child prints each argument in brackets on its own line, so an empty one still shows as [].
  // %PATH% coming back unchanged means that no shell expanded it, and "read 0" means that the
  // child met the end of its input at once instead of waiting for a console.
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {"arguments verbatim",
       {"args", "a b", "q\"x", "back\\", "", "c:\\dir\\", "%PATH%"},
       "[a b]\r\n[q\"x]\r\n[back\\]\r\n[]\r\n[c:\\dir\\]\r\n[%PATH%]\r\n"},
      {"standard error dropped", {"streams"}, "out\r\n"},
      {"no standard input", {"stdin"}, "read 0\r\n"},
      {"exit status ignored", {"fail", "partial"}, "partial\r\n"},
      {"nothing written", {"sleep", "0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    auto out = command(child(), c.args);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, c.out);
    // Below the default limit of three seconds, so the program ended by itself and was not
    // stopped.
    EXPECT_LT(since(start), 2s);
  }
}

TEST(command, a_program_that_cannot_start_is_an_error) {
  for (const char* program : {"quorvel-no-such-program", "C:\\no\\such\\program.exe"}) {
    SCOPED_TRACE(program);
    auto out = command(program, {});
    ASSERT_FALSE(out);
    // The message must name the program as it was given, both for a bare name that is searched for
    // and for a full path.
    EXPECT_TRUE(out.error().text.starts_with(std::string("start ") + program)) << out.error().text;
  }
}

TEST(command, finds_a_bare_name_on_the_search_path) {
  std::string folder = test_folder();
  {
    // Lives in its own block, so the real PATH is back before the second scoped_path below saves
    // it.
    scoped_path path(folder);
    auto out = command("quorvel_test_child", {"args", "found"});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "[found]\r\n");
  }
  // Neither the current folder nor this program's folder is searched.
  scoped_path path("C:\\windows\\system32");
  // The child lies beside this test program. A search that starts in the calling program's folder,
  // as CreateProcess does by itself, would find it and fail this check.
  EXPECT_FALSE(command("quorvel_test_child", {"args", "found"}));
}

TEST(command, stops_the_program_at_the_limit_and_keeps_its_output) {
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {"silent", {"sleep", "10000"}, ""},
      {"wrote first", {"sleep", "10000", "early"}, "early\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    // Long enough for a busy Wine to start the child and let it write before the limit.
    auto out = command(child(), c.args, 1500ms);
    // Reaching the limit is not an error: the result holds whatever the program had written by
    // then, perhaps nothing.
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, c.out);
    // The lower bound is 10 ms under the limit of 1500 ms, so a wait that ends a clock tick early
    // still passes. The upper bound is far below the 10 seconds the child would sleep.
    EXPECT_GE(since(start), 1490ms);
    EXPECT_LT(since(start), 2700ms);
  }
}

TEST(command, the_limit_also_stops_what_the_program_started) {
  auto start = steady_clock::now();
  // The child starts a process of its own and prints that process's id, which is how the test can
  // find it afterwards.
  auto out = command(child(), {"spawn", "10000"}, 500ms);
  EXPECT_LT(since(start), 1500ms);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_FALSE(out->empty());
  // The number is followed by a line end, where stoul stops reading.
  DWORD pid = DWORD(std::stoul(*out));
  // A null handle means that the process is already gone, which passes. Otherwise the wait below
  // allows two seconds, because a terminated process may take a moment to end.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(grandchild, 2000), WAIT_OBJECT_0) << "still running";
    ::CloseHandle(grandchild);
  }
}

TEST(command, default_limit_is_three_seconds) {
  auto start = steady_clock::now();
  // No limit is passed, so the default applies. The time bounds below fit three seconds and
  // neither an unlimited run nor the child's own 10 seconds.
  auto out = command(child(), {"sleep", "10000", "waited"});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "waited\r\n");
  EXPECT_GE(since(start), 2990ms);
  EXPECT_LT(since(start), 4500ms);
}

// --- the event hook ---

// Sets a variable for the test's lifetime and removes it again.
class scoped_variable {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive this object. The tests
  // pass string literals.
  scoped_variable(const wchar_t* name, const std::string& value) : name_(name) {
    ::SetEnvironmentVariableW(name, widen(value).c_str());
  }
  // A null value deletes the variable. Unlike scoped_path, this does not bring back a value that
  // was set before.
  ~scoped_variable() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// A file of this name in the test's folder, not there yet.
std::string fresh_file(const char* name) {
  // A file left by an earlier run would satisfy read_back() at once with old text, so it is
  // deleted first. The result of the deletion is ignored, since the file is usually not there.
  std::string path = test_folder() + "\\" + name;
  ::DeleteFileW(widen(path).c_str());
  return path;
}

std::string read_back(const std::string& path) {
  // Tries up to 200 times with 20 ms between, about four seconds, because the file may appear
  // late. It returns the first text that is not empty, and an empty string if none came.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(widen(path).c_str(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!text.empty()) return text;
    ::Sleep(20);
  }
  return {};
}

TEST(run_with_input, gives_the_hook_its_variables_and_input_as_data) {
  std::string out = fresh_file("hook-record.txt");
  scoped_variable where(L"QUORVEL_TEST_OUT", out);
  // This process already has a QUORVEL_NAME, which the child would inherit. The value given to the
  // call must win over it.
  scoped_variable stale(L"QUORVEL_NAME", "from before");
  // An atomic cannot be copied, so the runner watches this very flag. It stays false here, which
  // leaves the program's own exit or the limit to end the run.
  std::atomic<bool> cancel{false};
  // Holds what a shell would act on: a command substitution, a variable, separators, quotes and a
  // caret, besides characters outside ASCII. The file must show it byte for byte, so nothing may
  // interpret it on the way.
  const std::string name = "$(calc) %PATH% & \"q\" 'x' ^| \xe6\x9d\xb1\xef\xbf\xbd";
  auto end = run_with_input(child(), {{"QUORVEL_EVENT", "health"}, {"QUORVEL_NAME", name}},
                            "{\"event\":\"health\"}\n", 10s, cancel);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(end->what, run_end::how::exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(read_back(out),
            "QUORVEL_EVENT=health\nQUORVEL_NAME=" + name + "\n--\n{\"event\":\"health\"}\n");
}

TEST(run_with_input, a_failure_keeps_the_first_line_of_standard_error) {
  // No arguments can be passed to the hook in this call, so the child is told what to do through a
  // variable it inherits.
  scoped_variable mode(L"QUORVEL_TEST_MODE", "fail");
  std::atomic<bool> cancel{false};
  auto end = run_with_input(child(), {}, "", 10s, cancel);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(end->what, run_end::how::exited);
  // A failing exit code is still a result and not an error: the error side is not used for a
  // program that started and then failed.
  EXPECT_EQ(end->code, 5);
  EXPECT_EQ(end->first_line, "bad thing");
}

TEST(run_with_input, the_limit_ends_the_hook_and_what_it_started) {
  std::string out = fresh_file("hook-spawn.txt");
  scoped_variable where(L"QUORVEL_TEST_OUT", out);
  scoped_variable mode(L"QUORVEL_TEST_MODE", "spawn");
  std::atomic<bool> cancel{false};
  auto start = steady_clock::now();
  auto end = run_with_input(child(), {}, "", 1500ms, cancel);
  ASSERT_TRUE(end) << end.error().text;
  // The limit is reported as its own kind of end, distinct from an exit, while the call itself
  // still succeeds.
  EXPECT_EQ(end->what, run_end::how::timed_out);
  EXPECT_GE(since(start), 1490ms);
  EXPECT_LT(since(start), 5s);
  // The child's process id arrives through the file named in QUORVEL_TEST_OUT, as the run's result
  // is not used to carry standard output here.
  std::string pid = read_back(out);
  ASSERT_FALSE(pid.empty());
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(std::stoul(pid)));
  if (grandchild != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(grandchild, 2000), WAIT_OBJECT_0) << "still running";
    ::CloseHandle(grandchild);
  }
}

TEST(run_with_input, a_batch_file_runs_under_cmd_with_the_variables) {
  // The space in the name checks that the path is quoted on its way to cmd.
  std::string script = test_folder() + "\\hook test.cmd";
  std::string out = fresh_file("hook-cmd.txt");
  {
    // The block closes the file before it is run, and binary mode keeps the line ends exactly as
    // written.
    std::ofstream f(widen(script).c_str(), std::ios::binary);
    // "set" with a prefix lists the variables whose names begin with it. QUORVEL_EVENT matches and
    // QUORVEL_TEST_OUT does not, so the file should hold a single line.
    f << "@echo off\r\nset QUORVEL_E> \"%QUORVEL_TEST_OUT%\"\r\n";
  }
  scoped_variable where(L"QUORVEL_TEST_OUT", out);
  std::atomic<bool> cancel{false};
  auto end = run_with_input(script, {{"QUORVEL_EVENT", "mute"}}, "{}\n", 10s, cancel);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(read_back(out), "QUORVEL_EVENT=mute\r\n");
  EXPECT_TRUE(check_executable(script));
  EXPECT_TRUE(check_executable(child()));
  EXPECT_FALSE(check_executable(test_folder()));
  // This file exists by now, as it was just read back, so it is refused for what it is and not for
  // being absent.
  EXPECT_FALSE(check_executable(out));
}

TEST(command, runs_at_the_same_time_on_several_threads) {
  auto start = steady_clock::now();
  std::vector<std::future<expected<std::string>>> runs;
  for (int i = 0; i < 4; ++i) {
    // The launch policy forces a thread for each run; a deferred one would not start until get().
    // The number is captured by value because the loop changes it, and it returns as the child's
    // output, so mixed-up pipes would show.
    runs.push_back(std::async(std::launch::async, [i] {
      return command(child(), {"sleep", "300", std::to_string(i)}, 2s);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto out = runs[i].get();
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, std::to_string(i) + "\r\n");
  }
  // Each pipe is inherited by its own child only, so no run waits for another's child.
  EXPECT_LT(since(start), 1500ms);
}

// --- inside the namespaces of tests/e2e/wine_network_e2e.py ---

// The layout that script builds: this namespace has eth0 (10.77.0.1/24 and 10.77.1.1/24,
// default route from 10.77.1.1) to a hosts namespace answering on 10.77.0.2-5, which reports
// 10.77.9.0/24 unreachable. The hosts file names 10.77.0.2 "camera.stage." and the name server
// 10.77.0.200 does not exist. QUORVEL_ARP_TABLE names the stand-in arp program's table.
class windows_hosts : public testing::Test {
 protected:
  void SetUp() override {
    // Both marks, so that these probes never leave for a real network by mistake; the
    // adapters are not even read outside the test's namespace.
    bool adapter = false;
    if (!environment(L"QUORVEL_NETNS").empty()) {
      // One adapter with the test's hardware address is enough. A skip in SetUp keeps the test
      // body from running at all.
      for (const interface_info& info : interfaces()) {
        adapter = adapter || info.mac == "02:00:00:00:0a:01";
      }
    }
    if (!adapter) {
      GTEST_SKIP() << "runs inside tests/e2e/wine_network_e2e.py";
    }
  }
  // The index is left unset because the system assigns it. Tests that compare whole networks must
  // copy it from the list first.
  static network self() {
    network n;
    n.IP = "10.77.0.1";
    n.Name = "eth0";
    n.Link = "Ethernet";
    n.MAC = "02:00:00:00:0a:01";
    n.Range = *parse_prefix("10.77.0.0/24");
    return n;
  }
};

TEST_F(windows_hosts, lists_the_adapter_and_prefers_the_default_route) {
  auto list = networks();
  ASSERT_EQ(list.size(), 2u);
  network first = self();
  // Taken from the result itself, so the comparison cannot check it for this entry. The check that
  // it is above 0 does that, and the second entry must carry the same index.
  first.Index = list[0].Index;
  network second = first;
  second.IP = "10.77.1.1";
  second.Range = *parse_prefix("10.77.1.0/24");
  EXPECT_GT(first.Index, 0);
  EXPECT_EQ(list, (std::vector<network>{first, second}));
  EXPECT_EQ(route_address(), "10.77.1.1");
  // Without a name the network of the default route wins, although it is second in the list. With
  // the adapter's name, the first network on it is taken.
  EXPECT_EQ(choose(list, ""), second);
  EXPECT_EQ(choose(list, "eth0"), first);
}

TEST_F(windows_hosts, probes_hosts_within_the_limit) {
  // A silent host costs the whole wait, at least 880 ms, while an unreachable report or an
  // unreadable address must end sooner.
  struct {
    const char* source;
    const char* destination;
    bool reply;
    milliseconds at_least, below;
  } cases[] = {
      {"10.77.0.1", "10.77.0.2", true, 0ms, 300ms},
      {"127.0.0.1", "127.0.0.1", true, 0ms, 300ms},
      {"10.77.0.1", "10.77.0.100", false, 880ms, 1300ms},
      // Destination unreachable ends the wait at once.
      {"10.77.0.1", "10.77.9.1", false, 0ms, 500ms},
      {"10.77.0.1", "not an address", false, 0ms, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    auto start = steady_clock::now();
    std::int64_t ms = ping(c.source, c.destination);
    auto took = since(start);
    EXPECT_EQ(ms >= 0, c.reply) << ms;
    // A negative result must mean that the host did not answer, not that probing is impossible
    // here.
    EXPECT_NE(ms, k_unavailable);
    // Also holds for a miss, whose value is negative. For a reply it catches a round trip longer
    // than the call itself.
    EXPECT_LE(ms, took.count());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(windows_hosts, concurrent_first_probes_do_not_wait_for_each_other) {
  // Answering and silent hosts alternate, so an even position expects a reply and an odd one a
  // miss.
  const char* hosts[] = {"10.77.0.2", "10.77.0.101", "10.77.0.3", "10.77.0.102",
                         "10.77.0.4", "10.77.0.103", "10.77.0.5", "10.77.0.104"};
  auto start = steady_clock::now();
  std::vector<std::future<std::int64_t>> probes;
  for (const char* host : hosts) {
    probes.push_back(std::async(std::launch::async, [host] { return ping("10.77.0.1", host); }));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    std::int64_t ms = probes[i].get();
    EXPECT_EQ(ms >= 0, i % 2 == 0) << ms;
  }
  // Waiting for the four silent hosts in turn would take at least 4 x 880 = 3520 ms, so this bound
  // holds only if the waits overlap.
  EXPECT_LT(since(start), 1500ms);
}

TEST_F(windows_hosts, resolves_through_the_hosts_file_within_the_limit) {
  // The hosts file has the name with a final dot, which the result must not have.
  EXPECT_EQ(resolve("10.77.0.2"), "camera.stage");
  auto start = steady_clock::now();
  EXPECT_EQ(resolve("10.77.0.3", 300ms), "");  // asks the name server that is not there
  // The call is not left running: it returns when the resolver gives up (timeout:5 in the
  // namespace's resolv.conf), and the limit only keeps a late answer from being used.
  EXPECT_GE(since(start), 290ms);
  // Five seconds for the resolver to give up, and two more as slack.
  EXPECT_LT(since(start), 7s);
}

TEST_F(windows_hosts, reads_the_neighbours_through_the_arp_program) {
  // Read before the loop overwrites the variable, so it can serve as the first table and be put
  // back at the end.
  std::string english = environment(L"QUORVEL_ARP_TABLE");
  ASSERT_FALSE(english.empty());
  std::string system_path = environment(L"PATH");
  // The table in English, then as Windows prints it in other languages, in their OEM code
  // pages.
  std::vector<std::string> tables{english};
  for (const char* language : {"de", "fr", "ru", "ja", "zh"})
    tables.push_back(QUORVEL_SOURCE "/tests/fixtures/arp_windows_" + std::string(language) +
                     ".txt");
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    ::SetEnvironmentVariableW(L"QUORVEL_ARP_TABLE", widen(table).c_str());
    scoped_path path(test_folder() + "\\standin;" + system_path);
    scan found = neighbors(self());
    EXPECT_EQ(found.warning, "");
    // The same two entries are expected from each table, so the reading may not depend on the
    // words of any language.
    EXPECT_EQ(found.peers, (std::map<std::string, std::string>{
                               {"10.77.0.2", "02:00:00:00:0b:01"},
                               {"10.77.0.3", "02:00:00:00:0b:01"},
                           }));
    // The stand-in, like arp, lists the table of the interface asked for only; an interface
    // without entries is no failure.
    network other = self();
    other.IP = "10.77.1.1";
    other.Range = *parse_prefix("10.77.1.0/24");
    scan none = neighbors(other);
    EXPECT_EQ(none.warning, "");
    EXPECT_TRUE(none.peers.empty());
  }
  ::SetEnvironmentVariableW(L"QUORVEL_ARP_TABLE", widen(english).c_str());
  // Wine's own arp prints nothing; without any arp the table is unavailable too.
  for (const std::string& path : {system_path, std::string("C:\\nowhere")}) {
    SCOPED_TRACE(path);
    scoped_path set(path);
    scan found = neighbors(self());
    // A table that could not be read carries this warning, whereas a readable one without entries,
    // as checked above, has none. Both have no peers, so the warning is what tells them apart.
    EXPECT_EQ(found.warning, k_table_unavailable);
    EXPECT_TRUE(found.peers.empty());
  }
}

}  // namespace
}  // namespace quorvel
