#pragma once

// Files and folders, as the program needs them of the system. Paths are UTF-8 text; the
// platform files convert them where the system wants another form. Errors carry the system's
// words after the operation and the path: "open /x/devices.tmp: No such file or directory".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.hpp"

namespace quorvel {

/// Reads a whole file. A missing file gives an empty optional, not an error.
[[nodiscard]] expected<std::optional<std::string>> read_file(const std::string& path);

/// Reads a whole regular file of at most `limit` bytes, never through a link and never waiting
/// on a pipe or device. A missing file gives an empty optional. Errors: the system's words,
/// "PATH is not a regular file", "PATH is larger than LIMIT bytes".
[[nodiscard]] expected<std::optional<std::string>> read_regular_file(const std::string& path,
                                                                     std::uintmax_t limit);

/// Writes `data` to a new file at `tmp` (owner-only), flushes it to the disk and renames it over
/// `path`, so a reader (or a power cut) finds the old or the new complete text. The file is made
/// only if nothing is at `tmp` yet: false, with nothing touched, when the name is taken, so a
/// link planted there is never followed and another writer's file is never touched. A failed
/// attempt removes the file it made.
[[nodiscard]] expected<bool> replace_file(const std::string& path, const std::string& tmp,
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

/// The names of the entries in a folder, in no particular order, without "." and "..".
[[nodiscard]] expected<std::vector<std::string>> folder_names(const std::string& folder);

/// Removes a file if it is there; a failure is of no interest to the callers.
void remove_file(const std::string& path);

/// Whether anything (a file, a folder, a link) is at `path`.
[[nodiscard]] bool file_exists(const std::string& path);

/// An exclusive lock of one process on a folder, held until the value is destroyed or
/// released. It is the system's lock on an open file, not the file's existence: the system
/// gives it up when the process ends in any way, so a killed process never leaves it held.
class folder_lock {
 public:
  /// The open lock file, as the platform keeps it.
  struct file;

  folder_lock() = default;
  explicit folder_lock(std::shared_ptr<file> held) : held_(std::move(held)) {}
  folder_lock(folder_lock&& other) noexcept = default;
  folder_lock& operator=(folder_lock&& other) noexcept = default;
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

  /// True while the lock is held.
  explicit operator bool() const { return held_ != nullptr; }
  /// Gives the lock up now.
  void release() { held_.reset(); }

 private:
  // Never shared: a shared_ptr only because it keeps the deleter of the platform file that
  // made it, so that this header needs no platform type.
  std::shared_ptr<file> held_;
};

/// The lock file of a folder.
inline constexpr std::string_view k_lock_file = "lock";

/// Takes the lock of `folder` without waiting, on its file "lock" (made owner-only when
/// missing, never through a link). An empty optional when another process holds it. Errors:
/// "open PATH: ...", "PATH is not a regular file", "lock PATH: ...".
[[nodiscard]] expected<std::optional<folder_lock>> lock_folder(const std::string& folder);

/// Fails when the folder is not owned by the user running the program (on Windows also SYSTEM
/// or the Administrators group), or when other users may write to it: "unsafe folder PATH:
/// owned by another user", "... writable by others".
[[nodiscard]] expected<void> check_private_folder(const std::string& path);

/// Creates a folder and its missing parents, each new one owner-only.
[[nodiscard]] expected<void> make_folder(const std::string& path);

/// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
/// $HOME/.config on POSIX systems, %APPDATA% on Windows.
[[nodiscard]] expected<std::string> config_folder();

}  // namespace quorvel
