#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/text.hpp"
#include "options.hpp"
#include "platform/local_time.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/streams.hpp"
#include "startup.hpp"

namespace {

// Workers the session abandoned may still be inside a resolver call or a TLS read. Ending the
// process without exit handlers keeps library teardown (OpenSSL's among them) from racing them.
// `ask` lets a console window that closes with the program wait for a key first; never for a
// run without a terminal, which nobody watches.
[[noreturn]] void exit_now(int status, bool ask) {
  if (ask) quorvel::hold_console_window();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the sanitizer's own exit-time check; run it here.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  // Before any thread allocates.
  settle_allocator();
  // Before anything loads a library by name (the HTTP client, the ICMP functions).
  load_system_libraries_only();
  settle_time_zone();
  // A full disk or a file-size limit shows as a storage error; it never ends the session.
  keep_running_on_write_errors();
  utf8_streams();
  std::vector<std::string> words = command_line(argc, argv);
  std::string program = words.empty() ? "quorvel" : words.front();
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  parsed p = parse_options(args);
  if (std::holds_alternative<help_request>(p)) {
    std::cout << usage(program);
    hold_console_window();
    return 0;
  }
  if (auto* bad = std::get_if<usage_error>(&p)) {
    std::cerr << bad->complaint << "\n" << usage(program);
    hold_console_window();
    return 2;
  }
  const options& o = std::get<options>(p);
  try {
    if (auto done = run(o, args); !done) {
      std::cerr << escaped(done.error().text) << "\n";
      exit_now(1, !o.headless);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    exit_now(1, !o.headless);
  }
  exit_now(0, !o.headless);
}
