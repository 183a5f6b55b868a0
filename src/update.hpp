#pragma once

// Self-update: the signed manifest, version order, the download and the swap.

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"
#include "config.hpp"

namespace quorvel {

/// Size limits of the replies, in bytes.
inline constexpr std::size_t k_manifest_limit = 16384;
inline constexpr std::size_t k_download_limit = 33554432;

/// One downloadable file of a release.
struct asset {
  std::string Hash;       ///< SHA-256 as 64 lower-case hex digits
  std::string Signature;  ///< Ed25519 signature, hex
};

/// The update manifest ("/bin/latest.json"). An empty `Version` means: nothing on offer.
struct release {
  std::string Version;
  std::map<std::string, asset> Files;
};

/// Strict reader of the manifest; keys inside `Files` are compared exactly.
[[nodiscard]] expected<release> read_release(std::string_view body);

/// Name of this platform's executable in a release: "quorvel-windows-amd64.exe",
/// "quorvel-linux-amd64", in general "quorvel-OS-ARCH".
std::string_view asset_name();

/// True when the build has both an update service and a key; without them no update check
/// should run.
bool updates_configured(std::string_view url = config::update_url,
                        std::string_view key = config::update_key);

/// Orders two version texts (everything from the first "-" on is ignored); nothing when either
/// is not a valid version text.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

/// The bytes the release's signature covers: "VERSION ASSET HASH".
std::string signed_message(const release& offer, std::string_view asset = asset_name());

/// True when the offer's version is valid and strictly newer than `current` and the signature
/// of this platform's asset verifies under `key`. No side effects.
bool valid(const release& offer, std::string_view key = config::update_key,
           std::string_view current = config::version);

/// Asks `url` + "/bin/latest.json" for the newest build. An empty `Version` and no error: the
/// running version is current, or the offered file is the running executable itself (its hash
/// is the offered `Hash`). Errors: the fetch or reading error, "invalid or older update".
[[nodiscard]] expected<release> available(std::string_view url = config::update_url,
                                          std::string_view key = config::update_key);

/// Writes `bytes` to a new executable file in `folder` named ".quorvel-" and a random part
/// (never an existing name). The file is removed on any failure. Returns its path.
[[nodiscard]] expected<std::string> write_staged(const std::string& folder, std::string_view bytes);

/// Downloads this platform's asset of `offer` from `url` + "/bin/", checks it against the signed
/// hash and writes it, executable, to a new ".quorvel-*" file beside `exe` (empty: the running
/// executable). Returns the staged file's full path; on failure nothing is left behind.
/// Errors: "invalid signature", the fetch error, "checksum mismatch", file errors.
[[nodiscard]] expected<std::string> stage(const release& offer,
                                          std::string_view url = config::update_url,
                                          std::string_view key = config::update_key,
                                          std::string exe = {});

/// Swaps the staged file in for `exe` (empty: the running executable), runs it with `args` (the
/// arguments after the program name) and the inherited standard streams, removes the old build
/// and waits. The old build waits at exe + ".quorvel-old", or, while an earlier old build still
/// runs from that name, at the first free of exe + ".quorvel-old-2" to "-9". No error when the
/// new program exits with status 0. On failure the old build is moved back ("..., restore OLD
/// manually" when even that fails); the staged path is removed on every way out.
[[nodiscard]] expected<void> restart(const std::string& staged,
                                     const std::vector<std::string>& args, std::string exe = {});

/// Removes the old builds that restarts may have left at `exe` + ".quorvel-old" and its
/// numbered names (empty: the running executable), those that can be removed. Windows cannot
/// remove the file of a running program, and the old build runs until the new one ends, so
/// there it goes only at a later start.
void remove_old_build(std::string exe = {});

}  // namespace quorvel
