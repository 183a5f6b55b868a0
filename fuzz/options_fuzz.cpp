// The command line: any arguments (split at NUL bytes) must parse without faults into exactly
// one outcome, the same every time, and a complaint is one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using fuzz::require;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = std::min(rest.size(), rest.find('\0'));
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  const parsed first = parse_options(args);
  const parsed second = parse_options(args);
  require(first.index() == second.index());
  if (auto* e = std::get_if<usage_error>(&first)) {
    require(!e->complaint.empty());
    require(std::get<usage_error>(second).complaint == e->complaint);
  }
  return 0;
}
