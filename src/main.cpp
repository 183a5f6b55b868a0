#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "options.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "quorvel";
  parsed p = parse_options(args);
  if (std::holds_alternative<help_request>(p)) {
    std::cout << usage(program);
    return 0;
  }
  if (auto* bad = std::get_if<usage_error>(&p)) {
    std::cerr << bad->complaint << "\n" << usage(program);
    return 2;
  }
  try {
    if (auto done = run(std::get<options>(p), args); !done) {
      std::cerr << done.error().text << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
