// Running a program with a time limit, on CreateProcessW and a job object.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows.hpp"

namespace quorvel {

namespace {

using std::chrono::steady_clock;

// A unique name for the pipe of one run. Pipes share one namespace with every process, so a
// random part keeps another program from taking the name first.
std::wstring pipe_name() {
  static std::atomic<unsigned> serial{0};
  std::uint64_t random = ::GetTickCount64();
  try {
    random = std::random_device{}() | std::uint64_t(std::random_device{}()) << 32;
  } catch (const std::exception&) {
    // Without a random source the name stays unique by process and serial.
  }
  return L"\\\\.\\pipe\\quorvel-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(serial++) + L"-" + std::to_wstring(random);
}

// The read end overlapped (so reads can wait with a deadline) and the write end for the child,
// inheritable. Anonymous pipes cannot do overlapped reads.
bool open_pipe(unique_handle& reader, unique_handle& writer) {
  std::wstring name = pipe_name();
  reader = unique_handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!reader) {
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  writer = unique_handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  return writer.valid();
}

unique_handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return unique_handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The program's full path as a search of PATH finds it (".exe" added to a bare name), like
// execvp: neither the current folder nor the folder of this executable comes first.
std::wstring find_program(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    return name;
  }
  DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::wstring found(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", DWORD(found.size()), found.data(),
                            nullptr);
    if (n == 0) {
      return {};
    }
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// A job that ends every process in it when its last handle closes, so nothing the program
// started outlives the run.
unique_handle make_job() {
  unique_handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    job.reset();
  }
  return job;
}

// An attribute list that lets the child inherit exactly `handles`, so pipes of runs started at
// the same time on other threads never leak into this child and keep those pipes open.
class inherit_list {
 public:
  explicit inherit_list(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list_ = list;
      if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(list_);
        list_ = nullptr;
      }
    }
  }
  inherit_list(const inherit_list&) = delete;
  inherit_list& operator=(const inherit_list&) = delete;
  ~inherit_list() {
    if (list_ != nullptr) {
      ::DeleteProcThreadAttributeList(list_);
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The standard streams a started program gets.
struct streams {
  HANDLE in, out, err;
};

// Starts the program suspended, puts it into `job`, then lets it run, so that everything it
// starts is in the job too. No window; `environment` is a block of UTF-16 variables, or null
// for this process's own.
expected<unique_handle> spawn(const std::wstring& path, const std::wstring& line, streams io,
                              HANDLE job, wchar_t* environment = nullptr) {
  inherit_list inherited({io.in, io.out, io.err});
  if (inherited.get() == nullptr) {
    return fail(system_message(::GetLastError()));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = io.in;
  startup.StartupInfo.hStdOutput = io.out;
  startup.StartupInfo.hStdError = io.err;
  startup.lpAttributeList = inherited.get();
  std::wstring command_line = line;
  PROCESS_INFORMATION started{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment, nullptr, &startup.StartupInfo, &started)) {
    return fail(system_message(::GetLastError()));
  }
  unique_handle process(started.hProcess);
  unique_handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job, process.get())) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return fail(system_message(code));
  }
  ::ResumeThread(thread.get());
  return process;
}

DWORD remaining_ms(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? DWORD(left.count()) : 0;
}

// Reads the pipe into `out` until every writer has closed it (true) or the deadline (false).
// A read still pending at the deadline is cancelled; what it got before is kept.
bool read_until(HANDLE pipe, steady_clock::time_point deadline, std::string& out) {
  unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    return false;
  }
  char buffer[4096];
  while (true) {
    OVERLAPPED request{};
    request.hEvent = event.get();
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, &request) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return ::GetLastError() == ERROR_BROKEN_PIPE;
    }
    bool done = ::WaitForSingleObject(event.get(), remaining_ms(deadline)) == WAIT_OBJECT_0;
    if (!done) {
      ::CancelIoEx(pipe, &request);
    }
    if (!::GetOverlappedResult(pipe, &request, &got, TRUE)) {
      return done && ::GetLastError() == ERROR_BROKEN_PIPE;
    }
    out.append(buffer, got);
    if (!done) {
      return false;
    }
  }
}

// What is in the pipe now, without waiting for writers.
void drain(HANDLE pipe, std::string& out) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
    return;
  }
  std::size_t start = out.size();
  out.resize(start + available);
  OVERLAPPED request{};
  unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  request.hEvent = event.get();
  DWORD got = 0;
  if (!::ReadFile(pipe, out.data() + start, available, nullptr, &request) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    got = 0;
  } else if (!::GetOverlappedResult(pipe, &request, &got, TRUE)) {
    got = 0;
  }
  out.resize(start + got);
}

}  // namespace

expected<std::string> command(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  std::wstring path = find_program(program);
  if (path.empty()) {
    return fail("start " + program + ": not found on PATH");
  }
  std::string line = quote_argument(program);
  for (const std::string& arg : args) {
    line += ' ' + quote_argument(arg);
  }
  unique_handle reader, writer;
  unique_handle job = make_job();
  unique_handle in = open_null(GENERIC_READ);
  unique_handle err = open_null(GENERIC_WRITE);
  if (!open_pipe(reader, writer) || !job || !in || !err) {
    return fail("start " + program + ": " + system_message(::GetLastError()));
  }
  auto process = spawn(path, widen(line), {in.get(), writer.get(), err.get()}, job.get());
  // Only the child holds the write end now, so the end of its output shows as a broken pipe.
  writer.reset();
  if (!process) {
    return fail("start " + program + ": " + process.error().text);
  }
  std::string out;
  bool ended = read_until(reader.get(), deadline, out) &&
               ::WaitForSingleObject(process->get(), remaining_ms(deadline)) == WAIT_OBJECT_0;
  if (!ended) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process->get(), INFINITE);
    drain(reader.get(), out);
  }
  return out;
}

namespace {

bool ends_with_any(std::wstring_view name, std::initializer_list<std::wstring_view> endings) {
  std::wstring lower(name);
  for (wchar_t& c : lower)
    c = wchar_t(::towlower(c));
  for (std::wstring_view e : endings)
    if (lower.ends_with(e)) return true;
  return false;
}

std::wstring quoted(const std::wstring& path) {
  return widen(quote_argument(narrow(path)));
}

// The program that runs `path` and its command line: a batch file under cmd.exe, a PowerShell
// script under powershell.exe -File, anything else itself. Only the path is on the line.
std::pair<std::wstring, std::wstring> runner_for(const std::wstring& path) {
  if (ends_with_any(path, {L".cmd", L".bat"})) {
    std::wstring shell(MAX_PATH, L'\0');
    shell.resize(::GetEnvironmentVariableW(L"ComSpec", shell.data(), DWORD(shell.size())));
    if (shell.empty()) shell = find_program("cmd");
    return {shell, L"cmd.exe /d /c \"" + path + L"\""};
  }
  if (ends_with_any(path, {L".ps1"})) {
    return {find_program("powershell"),
            L"powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
                quoted(path)};
  }
  return {path, quoted(path)};
}

// This process's variables without those `env` sets (names compared without regard to case,
// as Windows does), then those; a block for CreateProcessW.
std::wstring environment_block(const environment& env) {
  std::wstring block;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const auto& [k, v] : env)
        replaced = replaced || ::_wcsicmp(widen(k).c_str(), std::wstring(name).c_str()) == 0;
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const auto& [k, v] : env)
    block.append(widen(k + "=" + v)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

constexpr size_t k_first_line = 200;

// Takes what the pipe holds now into the first line (up to its end or `k_first_line` bytes).
void read_first_line(HANDLE pipe, std::string& line, bool& done) {
  std::string got;
  drain(pipe, got);
  for (char c : got) {
    if (done) return;
    if (c == '\n' || c == '\r' || line.size() >= k_first_line)
      done = true;
    else
      line += c;
  }
}

}  // namespace

expected<run_end> run_with_input(const std::string& path, const environment& env,
                                 std::string_view input, std::chrono::milliseconds limit,
                                 const std::atomic<bool>& cancel) {
  auto deadline = steady_clock::now() + limit;
  auto [program, line] = runner_for(widen(path));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inherit, 65536))
    return fail("start " + path + ": " + system_message(::GetLastError()));
  unique_handle child_in(in_read), input_end(in_write);
  ::SetHandleInformation(input_end.get(), HANDLE_FLAG_INHERIT, 0);
  unique_handle reader, writer;
  unique_handle job = make_job();
  unique_handle out = open_null(GENERIC_WRITE);
  if (!open_pipe(reader, writer) || !job || !out)
    return fail("start " + path + ": " + system_message(::GetLastError()));
  std::wstring block = environment_block(env);
  auto process =
      spawn(program, line, {child_in.get(), out.get(), writer.get()}, job.get(), block.data());
  child_in.reset();
  writer.reset();
  if (!process) return fail("start " + path + ": " + process.error().text);
  // The input is small: it fits the pipe, so the write never waits for the program.
  DWORD written = 0;
  ::WriteFile(input_end.get(), input.data(), DWORD(input.size()), &written, nullptr);
  input_end.reset();
  std::string first;
  bool done = false;
  run_end::how stop = run_end::how::exited;
  while (::WaitForSingleObject(process->get(), std::min<DWORD>(remaining_ms(deadline), 20)) !=
         WAIT_OBJECT_0) {
    read_first_line(reader.get(), first, done);
    if (cancel || steady_clock::now() >= deadline) {
      stop = cancel ? run_end::how::cancelled : run_end::how::timed_out;
      break;
    }
  }
  read_first_line(reader.get(), first, done);
  // Whatever it left running ends with it.
  ::TerminateJobObject(job.get(), 1);
  ::WaitForSingleObject(process->get(), INFINITE);
  if (stop != run_end::how::exited) return run_end{stop, 0, first};
  DWORD code = 0;
  ::GetExitCodeProcess(process->get(), &code);
  return run_end{run_end::how::exited, int(code), first};
}

expected<void> check_executable(const std::string& path) {
  std::wstring wide = widen(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return fail(path + ": " + system_message(::GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !ends_with_any(wide, {L".exe", L".com", L".cmd", L".bat", L".ps1"}))
    return fail(path + ": not an executable file (.exe, .com, .cmd, .bat or .ps1)");
  return {};
}

}  // namespace quorvel
