#pragma once

// The status page's files, built into the program by tools/gen-web from src/web.

#include <span>
#include <string_view>

namespace quorvel {

/// One file of the page as the server sends it.
struct web_file {
  std::string_view path;  ///< where it is served: "/" for the page itself
  std::string_view type;  ///< its Content-Type
  std::string_view body;
};

/// Every file of the page.
std::span<const web_file> web_files();

}  // namespace quorvel
