#pragma once

#include <string>
#include <string_view>

#include "base.hpp"
#include "platform/files.hpp"

namespace quorvel {

/// Writes `data` to a new file in `folder` named `prefix`, a random decimal number and
/// `suffix`, never taking a name that is in use. Returns the new file's path. Errors: those of
/// `create_new`, or "create FOLDER/PREFIX*SUFFIX: no free name" after many taken names.
[[nodiscard]] expected<std::string> create_unique(std::string_view folder, std::string_view prefix,
                                                  std::string_view suffix, std::string_view data,
                                                  file_mode mode);

/// `start`, a random decimal number and `end`: a name for a new file that another process is
/// unlikely to pick at the same time.
std::string random_name(std::string_view start, std::string_view end);

}  // namespace quorvel
