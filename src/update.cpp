// Self-update: the signed manifest, version order, the download, the swap.

#include "update.hpp"

#include <algorithm>
#include <chrono>

#include "json_read.hpp"
#include "path.hpp"
#include "platform/fetch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "signature.hpp"
#include "unique_file.hpp"

namespace quorvel {

namespace {

// The old build's names beside the executable: ".quorvel-old", then ".quorvel-old-2" and on for
// the builds of later updates in one run, while the earlier ones still run.
constexpr int k_old_names = 9;
// How long the swap waits for a virus scanner, a backup or an indexer that holds the new file or
// the running one open for a moment.
constexpr std::chrono::seconds k_swap_patience{5};
std::string old_name(const std::string& exe, int n) {
  return exe + ".quorvel-old" + (n > 1 ? "-" + std::to_string(n) : "");
}

#if defined(_WIN32)
constexpr std::string_view k_os = "windows";
#elif defined(__APPLE__)
constexpr std::string_view k_os = "darwin";
#elif defined(__linux__)
constexpr std::string_view k_os = "linux";
#elif defined(__FreeBSD__)
constexpr std::string_view k_os = "freebsd";
#else
constexpr std::string_view k_os = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view k_arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view k_arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view k_arch = "386";
#else
constexpr std::string_view k_arch = "unknown";
#endif

expected<asset> read_asset(const json::value& object) {
  asset a;
  if (!json::read(object, "Hash", a.Hash) || !json::read(object, "Signature", a.Signature))
    return fail("invalid manifest");
  return a;
}

// The offer's asset of that name; empty when there is none.
asset offered(const release& offer, std::string_view name) {
  auto it = offer.Files.find(std::string(name));
  return it == offer.Files.end() ? asset{} : it->second;
}

// Removes a path when it goes out of scope; a failed removal is of no interest.
struct remove_at_exit {
  std::string path;
  ~remove_at_exit() { remove_file(path); }
};

}  // namespace

std::string_view asset_name() {
  static const std::string name = "quorvel-" + std::string(k_os) + "-" + std::string(k_arch) +
                                  (k_os == "windows" ? ".exe" : "");
  return name;
}

bool updates_configured(std::string_view url, std::string_view key) {
  return !url.empty() && !key.empty();
}

expected<release> read_release(std::string_view body) {
  auto v = json::parse_object(body, "manifest");
  if (!v) return std::unexpected(v.error());
  release r;
  const json::value* files = nullptr;
  if (!json::read(*v, "Version", r.Version) || !json::read_object(*v, "Files", files))
    return fail("invalid manifest");
  if (!files) return r;
  for (const auto& [name, entry] : files->items()) {
    if (entry.is_null()) {
      r.Files[name] = {};
      continue;
    }
    if (!entry.is_object()) return fail("invalid manifest");
    auto a = read_asset(entry);
    if (!a) return std::unexpected(a.error());
    r.Files[name] = std::move(*a);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Version texts.

namespace {

// Numbers are kept as their digit text (no leading zeros), so any length compares correctly.
struct version_parts {
  std::string_view major, minor;
  std::optional<std::string_view> patch, word, number;
};

std::strong_ordering compare_number(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Absent sorts below every present value.
template <class Compare>
std::strong_ordering compare_optional(const std::optional<std::string_view>& a,
                                      const std::optional<std::string_view>& b, Compare cmp) {
  if (!a || !b) return bool(a) <=> bool(b);
  return cmp(*a, *b);
}

// Takes a decimal number without leading zeros from the front of `text`.
std::optional<std::string_view> take_number(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9')
    ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  auto digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

std::string_view take_word(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= 'a' && text[n] <= 'z')
    ++n;
  auto word = text.substr(0, n);
  text.remove_prefix(n);
  return word;
}

bool skip(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The tail after "N.N": nothing, ".N", or a pre-release "W" or "WN".
bool parse_tail(std::string_view rest, version_parts& v) {
  if (rest.empty()) {
    if (compare_number(v.minor, "21") < 0) v.patch = "0";
    return true;
  }
  if (skip(rest, '.')) {
    v.patch = take_number(rest);
    return v.patch && rest.empty();
  }
  auto word = take_word(rest);
  if (word.empty()) return false;
  v.word = word;
  if (rest.empty()) return true;
  v.number = take_number(rest);
  return v.number && rest.empty();
}

std::optional<version_parts> parse_version(std::string_view text) {
  std::string_view rest = text.substr(0, text.find('-'));
  version_parts v;
  auto major = take_number(rest);
  if (!major) return std::nullopt;
  v.major = *major;
  if (rest.empty()) {
    v.minor = "0";
    v.patch = "0";
    return v;
  }
  auto minor = skip(rest, '.') ? take_number(rest) : std::nullopt;
  if (!minor) return std::nullopt;
  v.minor = *minor;
  if (!parse_tail(rest, v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto text_order = [](std::string_view p, std::string_view q) { return p.compare(q) <=> 0; };
  if (auto c = compare_number(x->major, y->major); c != 0) return c;
  if (auto c = compare_number(x->minor, y->minor); c != 0) return c;
  if (auto c = compare_optional(x->patch, y->patch, compare_number); c != 0) return c;
  if (auto c = compare_optional(x->word, y->word, text_order); c != 0) return c;
  return compare_optional(x->number, y->number, compare_number);
}

std::string signed_message(const release& offer, std::string_view asset) {
  return offer.Version + " " + std::string(asset) + " " + offered(offer, asset).Hash;
}

bool valid(const release& offer, std::string_view key, std::string_view current) {
  auto order = compare_versions(offer.Version, current);
  if (!order || *order != std::strong_ordering::greater) return false;
  return verify(key, signed_message(offer), offered(offer, asset_name()).Signature);
}

expected<release> available(std::string_view url, std::string_view key) {
  auto body = fetch(std::string(url) + "/bin/latest.json", k_manifest_limit);
  if (!body) return std::unexpected(body.error());
  auto offer = read_release(*body);
  if (!offer) return offer;
  if (offer->Version == config::version) return release{};
  if (!valid(*offer, key)) return fail("invalid or older update");
  // A build whose own version lags the one its manifest announces would otherwise install
  // itself again after every restart.
  if (auto own = executable_image(); own && sha256_hex(*own) == offered(*offer, asset_name()).Hash)
    return release{};
  return offer;
}

expected<std::string> write_staged(const std::string& folder, std::string_view bytes) {
  return create_unique(folder, ".quorvel-", "", bytes, file_mode::executable);
}

expected<std::string> stage(const release& offer, std::string_view url, std::string_view key,
                            std::string exe) {
  if (!valid(offer, key)) return fail("invalid signature");
  auto body = fetch(std::string(url) + "/bin/" + std::string(asset_name()), k_download_limit);
  if (!body) return std::unexpected(body.error());
  // The hash text is compared as signed, so only the lower-case form can match.
  if (sha256_hex(*body) != offered(offer, asset_name()).Hash) return fail("checksum mismatch");
  if (exe.empty()) {
    auto running = executable();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
  return write_staged(parent_folder(exe), *body);
}

void remove_old_build(std::string exe) {
  if (exe.empty()) {
    auto running = executable();
    if (!running) return;
    exe = *running;
  }
  for (int n = 1; n <= k_old_names; ++n)
    remove_file(old_name(exe, n));
}

expected<void> restart(const std::string& staged, const std::vector<std::string>& args,
                       std::string exe) {
  remove_at_exit staged_file{staged};
  if (exe.empty()) {
    auto running = executable();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
  // One wait for the running build however many old names are tried.
  auto until = std::chrono::steady_clock::now() + k_swap_patience;
  auto left = [&] {
    auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  };
  std::string old;
  for (int n = 1;; ++n) {
    old = old_name(exe, n);
    auto moved = rename_file(exe, old, left());
    if (moved) break;
    // Windows refuses to replace the file of a running program: the old build of an earlier
    // update in this run still runs from the fixed name, so a numbered one is taken.
    if (n == k_old_names || !file_exists(old)) return moved;
  }
  auto roll_back = [&](const error& cause) -> expected<void> {
    if (!rename_file(old, exe, k_swap_patience))
      return fail(cause.text + ", restore " + old + " manually");
    return std::unexpected(cause);
  };
  if (auto moved = rename_file(staged, exe, k_swap_patience); !moved)
    return roll_back(moved.error());
  auto child = start(exe, args);
  if (!child) {
    remove_file(exe);
    return roll_back(child.error());
  }
  remove_file(old);
  return wait(std::move(*child));
}

}  // namespace quorvel
