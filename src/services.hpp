#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.hpp"
#include "config.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------------------------
// Bounded HTTP fetch.

/// Total time limit of one request: connecting, redirects, headers and body.
inline constexpr std::chrono::milliseconds k_fetch_time = std::chrono::seconds(35);

/// Size limits of the replies, in bytes.
inline constexpr std::size_t k_location_limit = 4096;
inline constexpr std::size_t k_forecast_limit = 65536;
inline constexpr std::size_t k_manifest_limit = 16384;
inline constexpr std::size_t k_download_limit = 33554432;

/// One GET of an absolute http or https URL with the client's default certificate checks and
/// redirect handling and no headers of our own. Only status 200 succeeds ("HTTP 404" otherwise);
/// the body is read to at most `limit` + 1 bytes and never further ("response too large" when
/// it is longer than `limit`). Transport and read errors come back in the client's words.
/// `time` bounds the whole request. Safe to call from any thread.
/// Defined once per platform HTTP client (fetch_curl.cpp).
[[nodiscard]] expected<std::string> fetch(const std::string& url, std::size_t limit,
                                          std::chrono::milliseconds time = k_fetch_time);

// ---------------------------------------------------------------------------------------------
// Weather line.

/// The reply of the update service's "/location".
struct location {
  std::string Latitude;
  std::string Longitude;
  std::string City;
};

/// The `Current` object of a forecast reply.
struct conditions {
  double temperature_2m = 0;
  std::int64_t weather_code = 0;
};

/// A forecast reply; `Current` is empty when the member is missing or null.
struct forecast {
  std::optional<conditions> Current;
};

/// Strict readers of the two replies (JSON object, names without regard to case, a wrongly
/// typed member fails the whole text, missing members stay zero).
[[nodiscard]] expected<location> read_location(std::string_view body);
[[nodiscard]] expected<forecast> read_forecast(std::string_view body);

/// Latitude and longitude from "LAT,LON": cut at the first comma, each part a whole decimal
/// floating-point number with nothing trimmed, finite, the latitude within ±90 and the longitude
/// within ±180. Nothing when either part does not parse or lies outside.
std::optional<std::pair<double, double>> coordinates(std::string_view text);

/// One word for a WMO weather code: "Storm", "Snow", "Rain", "Fog", "Cloud" or "Clear".
std::string_view sky(std::int64_t code);

/// The header text "21°C Cloud Berlin" (whole degrees, exact halves to even).
std::string weather_text(const conditions& now, std::string_view place);

/// The weather line for the `-location` text (empty: ask `update_url` + "/location" and use its
/// City; otherwise the place is "Local"). Never fails: "Weather unavailable" when a service
/// cannot be reached or read (also when `update_url` is empty and a location is needed),
/// "Check -location" when the coordinates do not parse. Safe to call from any thread.
std::string weather(std::string_view location, std::string_view update_url = config::update_url,
                    std::string_view forecast_url = config::forecast_url);

// ---------------------------------------------------------------------------------------------
// Self-update.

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

/// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

/// Hex (either case) to bytes, stopping at the first non-hex character or a final odd digit.
std::string decode_hex_prefix(std::string_view hex);

/// True when `signature_hex` (decoded by `decode_hex_prefix`; only 64 bytes can verify) is a
/// plain Ed25519 signature (RFC 8032) of `message` under `key_hex` (exactly 64 hex digits).
bool verify(std::string_view key_hex, std::string_view message, std::string_view signature_hex);

/// The bytes the release's signature covers: "VERSION ASSET HASH".
std::string signed_message(const release& offer, std::string_view asset = asset_name());

/// True when the offer's version is valid and strictly newer than `current` and the signature
/// of this platform's asset verifies under `key`. No side effects.
bool valid(const release& offer, std::string_view key = config::update_key,
           std::string_view current = config::version);

/// Asks `url` + "/bin/latest.json" for the newest build. An empty `Version` and no error: the
/// running version is current. Errors: the fetch or reading error, "invalid or older update".
[[nodiscard]] expected<release> available(std::string_view url = config::update_url,
                                          std::string_view key = config::update_key);

/// Downloads this platform's asset of `offer` from `url` + "/bin/", checks it against the signed
/// hash and writes it, mode 0755, to a new ".quorvel-*" file beside `exe` (empty: the running
/// executable). Returns the staged file's full path; on failure nothing is left behind.
/// Errors: "invalid signature", the fetch error, "checksum mismatch", file errors.
[[nodiscard]] expected<std::string> stage(const release& offer,
                                          std::string_view url = config::update_url,
                                          std::string_view key = config::update_key,
                                          std::string exe = {});

/// Swaps the staged file in for `exe` (empty: the running executable; the old build waits at
/// exe + ".quorvel-old"), runs it with `args` (the arguments after the program name) and the
/// inherited standard streams, removes the old build and waits. No error when the new program
/// exits with status 0. On failure the old build is moved back ("..., restore OLD manually"
/// when even that fails); the staged path is removed on every way out.
[[nodiscard]] expected<void> restart(const std::string& staged,
                                     const std::vector<std::string>& args, std::string exe = {});

// ---------------------------------------------------------------------------------------------
// Platform seam of the self-update (update_posix.cpp).

/// Full path of the running executable.
[[nodiscard]] expected<std::string> executable();

/// Writes `bytes` to a new file in `folder` named ".quorvel-" and a random part (created
/// exclusively), mode 0755, and closes it. The file is removed on any failure. Returns its path.
[[nodiscard]] expected<std::string> write_staged(const std::string& folder, std::string_view bytes);

/// A started program; `finish` collects its exit.
struct process {
  std::int64_t id = 0;
};

/// Starts `program` with `args` after the program name and the inherited standard streams.
[[nodiscard]] expected<process> start(const std::string& program,
                                      const std::vector<std::string>& args);

/// Waits for the process to end. No error for exit status 0, else "exit status 3" or
/// "signal: Killed".
[[nodiscard]] expected<void> finish(process p);

}  // namespace quorvel
