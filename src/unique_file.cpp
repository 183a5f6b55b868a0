#include "unique_file.hpp"

#include <random>

#include "path.hpp"

namespace quorvel {

expected<std::string> create_unique(std::string_view folder, std::string_view prefix,
                                    std::string_view suffix, std::string_view data,
                                    file_mode mode) {
  constexpr int k_tries = 100;
  const std::string start = join_path(folder, prefix);
  for (int i = 0; i < k_tries; ++i) {
    std::string path = random_name(start, suffix);
    auto created = create_new(path, data, mode);
    if (!created) return std::unexpected(created.error());
    if (*created) return path;
  }
  return fail("create " + start + "*" + std::string(suffix) + ": no free name");
}

std::string random_name(std::string_view start, std::string_view end) {
  thread_local std::mt19937 draw(std::random_device{}());
  return std::string(start) + std::to_string(draw()) + std::string(end);
}

}  // namespace quorvel
