// Version texts: validity must match the grammar written as a regular expression, and the order
// must be a total order (antisymmetric, reflexive, transitive) on the valid texts.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "services/update.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool matches_grammar(std::string_view text) {
  static const std::regex grammar(
      "(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*)|[a-z]+(0|[1-9][0-9]*)?)?)?");
  std::string cut(text.substr(0, text.find('-')));
  return cut.size() < 200 && std::regex_match(cut, grammar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three texts separated by new lines.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view part[3];
  for (auto& p : part) {
    auto end = input.find('\n');
    p = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  using quorvel::compare_versions;
  for (auto p : part) {
    if (p.size() >= 200) continue;
    auto self = compare_versions(p, p);
    check(self.has_value() == matches_grammar(p));
    check(!self || *self == 0);
  }
  auto ab = compare_versions(part[0], part[1]);
  auto ba = compare_versions(part[1], part[0]);
  check(ab.has_value() == ba.has_value());
  if (!ab) return 0;
  check((*ab < 0) == (*ba > 0) && (*ab == 0) == (*ba == 0));
  auto bc = compare_versions(part[1], part[2]);
  auto ac = compare_versions(part[0], part[2]);
  if (bc && *ab <= 0 && *bc <= 0) check(ac && *ac <= 0);
  return 0;
}
