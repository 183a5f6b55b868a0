#include "core/path.hpp"

#include <filesystem>

namespace quorvel {

namespace {

constexpr char k_separator = char(std::filesystem::path::preferred_separator);

}  // namespace

bool is_separator(char c) {
  return c == '/' || c == k_separator;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !is_separator(out.back())) out += k_separator;
  out += name;
  return out;
}

std::string parent_folder(std::string_view path) {
  size_t last = path.size();
  while (last > 0 && !is_separator(path[last - 1]))
    --last;
  if (last == 0) return ".";
  size_t end = last - 1;
  // "a//b" has the folder "a"; "/b" has the root, and "C:\\b" the root of its drive.
  while (end > 0 && is_separator(path[end - 1]))
    --end;
  bool root = end == 0 || path[end - 1] == ':';
  return std::string(path.substr(0, root ? end + 1 : end));
}

}  // namespace quorvel
