#pragma once

#include <string>
#include <string_view>

namespace quorvel {

/// True for a character that separates folders in a path on this system: "/" everywhere, and
/// "\" too on Windows.
bool is_separator(char c);

/// `name` inside `folder`, with this system's separator between them unless `folder` already
/// ends in one; `name` alone when `folder` is empty.
std::string join_path(std::string_view folder, std::string_view name);

/// The folder part of `path`: everything before its last separator ("/" for a file at the
/// root, "." for a bare name).
std::string parent_folder(std::string_view path);

}  // namespace quorvel
