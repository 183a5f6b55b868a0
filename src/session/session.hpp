#pragma once

#include <string>

#include "core/base.hpp"
#include "core/monitor.hpp"
#include "services/store.hpp"
#include "session/rules.hpp"

namespace quorvel {

/// Runs the interactive session on the terminal until the operator quits or an update is staged.
/// Returns the staged file's path (empty when none), or the error when the terminal could not
/// be set up. `watch`, when set, sees the state after every change. An update is staged beside
/// `exe`, the running executable's path as the program started (empty: look it up then): by
/// then another instance may have replaced the file this one runs.
[[nodiscard]] expected<std::string> session(monitor& m, data_folder& files, const settings& s,
                                            const watcher& watch = {}, const std::string& exe = {});

}  // namespace quorvel
