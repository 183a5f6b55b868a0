/*
 * Creates a new file under a random numbered name and returns its path, drawing up to 100 times
 * while names are taken; an error from create_new ends the search at once.
 */
#include "services/unique_file.hpp"

#include <random>

#include "core/path.hpp"

namespace quorvel {

expected<std::string> create_unique(std::string_view folder, std::string_view prefix,
                                    std::string_view suffix, std::string_view data,
                                    file_mode mode) {
  constexpr int k_tries = 100;
  std::mt19937 draw(std::random_device{}());
  auto name = [&](std::string_view middle) {
    return join_path(folder, std::string(prefix) + std::string(middle) + std::string(suffix));
  };
  for (int i = 0; i < k_tries; ++i) {
    std::string path = name(std::to_string(draw()));
    auto created = create_new(path, data, mode);
    if (!created) return std::unexpected(created.error());
    // False means the name exists already, so the next round draws another.
    if (*created) return path;
  }
  return fail("create " + name("*") + ": no free name");
}

}  // namespace quorvel
