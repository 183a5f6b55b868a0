#pragma once

// Files and folders, as the program needs them of the system. Paths are UTF-8 text; the
// platform files convert them where the system wants another form. Errors carry the system's
// words after the operation and the path: "open /x/devices.tmp: No such file or directory".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base.hpp"

namespace quorvel {

/// Reads a whole file. A missing file gives an empty optional, not an error.
[[nodiscard]] expected<std::optional<std::string>> read_file(const std::string& path);

/// Reads a whole regular file of at most `limit` bytes, never through a link and never waiting
/// on a pipe or device. A missing file gives an empty optional. Errors: the system's words,
/// "PATH is not a regular file", "PATH is larger than LIMIT bytes".
[[nodiscard]] expected<std::optional<std::string>> read_regular_file(const std::string& path,
                                                                     std::uintmax_t limit);

/// Writes `data` to `tmp` (owner-only), flushes it to the disk and renames it over `path`, so a
/// reader (or a power cut) finds the old or the new complete text. Whatever was at `tmp` is
/// removed first and the file made anew, so a link planted there is never followed. A failed
/// attempt removes `tmp`.
[[nodiscard]] expected<void> replace_file(const std::string& path, const std::string& tmp,
                                          std::string_view data);

/// Appends `data` to `path` in one write (creating it owner-only), after renaming it to
/// `path`.1 when it is larger than `rotate_above` bytes. Only a regular file is appended to,
/// never through a link: anything else is an error ("PATH is not a regular file"). A write cut
/// short is taken back, so the file is left as it was (or, when something else appended meanwhile,
/// the part is ended with a line feed), and reported as the write's error.
[[nodiscard]] expected<void> append_file(const std::string& path, std::string_view data,
                                         std::uintmax_t rotate_above);

/// Who may use a new file: its owner alone, or everyone may run it and its owner change it.
enum class file_mode { owner_only, executable };

/// Creates `path` only if nothing is there yet, writes `data`, gives it `mode` and closes it.
/// False, with nothing touched, when the name is taken; a file that could not be completed is
/// removed. Errors: "create PATH: ...", "write PATH: ...", "chmod PATH: ...", "close PATH: ...".
[[nodiscard]] expected<bool> create_new(const std::string& path, std::string_view data,
                                        file_mode mode);

/// Renames `from` to `to`, replacing `to`. While another program holds either file open without
/// sharing it (on Windows: a virus scanner, a backup, an indexer) the rename is tried again,
/// with a growing pause, for up to `patience`; other failures end it at once.
/// Errors: "rename FROM TO: ...".
[[nodiscard]] expected<void> rename_file(const std::string& from, const std::string& to,
                                         std::chrono::milliseconds patience = {});

/// Removes a file if it is there; a failure is of no interest to the callers.
void remove_file(const std::string& path);

/// Whether anything (a file, a folder, a link) is at `path`.
[[nodiscard]] bool file_exists(const std::string& path);

/// Fails when the folder is not owned by the user running the program (on Windows also SYSTEM
/// or the Administrators group), or when other users may write to it: "unsafe folder PATH:
/// owned by another user", "... writable by others".
[[nodiscard]] expected<void> check_private_folder(const std::string& path);

/// Creates a folder and its missing parents, each new one owner-only.
[[nodiscard]] expected<void> make_folder(const std::string& path);

/// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config on POSIX systems,
/// %APPDATA% on Windows.
[[nodiscard]] expected<std::string> config_folder();

}  // namespace quorvel
