// ICMP echo through the IP Helper library, loaded by name on first use.

#include <cstring>
#include <utility>

#include "platform/ping.hpp"
#include "platform/windows.hpp"

namespace quorvel {

namespace {

constexpr DWORD k_limit_ms = DWORD(k_echo_limit.count());
constexpr DWORD k_reply_size = 128;

// The three procedures, looked up once. The header of the system library declares no
// IcmpSendEcho2Ex; its completion routine is passed as null, so any pointer type serves there.
using create_file = HANDLE(WINAPI*)();
using close_handle = BOOL(WINAPI*)(HANDLE);
using send_echo = DWORD(WINAPI*)(HANDLE handle, HANDLE event, FARPROC routine, PVOID context,
                                 IPAddr source, IPAddr destination, LPVOID data, WORD size,
                                 PIP_OPTION_INFORMATION options, LPVOID reply, DWORD reply_size,
                                 DWORD timeout);

struct icmp_library {
  create_file create = nullptr;
  close_handle close = nullptr;
  send_echo send = nullptr;
};

// Kept for the life of the process. The static's initialisation runs once even when several
// probe workers make their first call at the same time.
const icmp_library* icmp() {
  static const icmp_library library{
      reinterpret_cast<create_file>(system_procedure(L"iphlpapi.dll", "IcmpCreateFile")),
      reinterpret_cast<close_handle>(system_procedure(L"iphlpapi.dll", "IcmpCloseHandle")),
      reinterpret_cast<send_echo>(system_procedure(L"iphlpapi.dll", "IcmpSendEcho2Ex")),
  };
  bool complete = library.create && library.close && library.send;
  return complete ? &library : nullptr;
}

// Dotted-quad text to the platform's IPAddr: network byte order, the first octet lowest.
bool wire_address(const std::string& text, IPAddr& out) {
  auto ip = parse_ipv4(text);
  if (!ip) {
    return false;
  }
  out = htonl(*ip);
  return true;
}

}  // namespace

std::int64_t echo_outcome(DWORD replies, const unsigned char* reply) {
  if (replies == 0) {
    return k_miss;
  }
  ICMP_ECHO_REPLY first;
  std::memcpy(&first, reply, sizeof first);
  return first.Status == IP_SUCCESS ? std::int64_t(first.RoundTripTime) : k_miss;
}

std::int64_t ping(const std::string& source, const std::string& destination) {
  const icmp_library* library = icmp();
  HANDLE handle = library != nullptr ? library->create() : INVALID_HANDLE_VALUE;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return k_unavailable;
  }
  IPAddr from = 0, to = 0;
  std::int64_t outcome = k_miss;
  if (wire_address(source, from) && wire_address(destination, to)) {
    alignas(ICMP_ECHO_REPLY) unsigned char reply[k_reply_size] = {};
    DWORD replies = library->send(handle, nullptr, nullptr, nullptr, from, to, nullptr, 0, nullptr,
                                  reply, k_reply_size, k_limit_ms);
    outcome = echo_outcome(replies, reply);
  }
  library->close(handle);
  return outcome;
}

// Each probe opens and closes its own ICMP handle, which costs little here.
struct pinger::state {};

pinger::pinger(std::string source) : source_(std::move(source)) {}

pinger::~pinger() = default;

std::int64_t pinger::ping(const std::string& destination) {
  return quorvel::ping(source_, destination);
}

// IcmpSendEcho2Ex waits for its reply on the calling thread: each probe worker keeps a pinger.
std::unique_ptr<echo_service> open_echo_service(std::string, echo_service::report) {
  return nullptr;
}

}  // namespace quorvel
