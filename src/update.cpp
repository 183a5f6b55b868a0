// Self-update: the signed manifest, the download, the swap. Crypto on libgcrypt.

#include <gcrypt.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include "services.hpp"

namespace quorvel {

namespace {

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

// libgcrypt wants one initialisation before first use; only public-key operations and hashes
// run here, so no secure memory is needed.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct sexp_deleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, sexp_deleter>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 8032 5.1.7: S must be below the group order L. libgcrypt does not check this itself,
// and without it a signature has several accepted encodings.
bool canonical_scalar(std::string_view s) {
  static constexpr std::array<unsigned char, 32> order = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (size_t i = order.size(); i-- > 0;) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte != order[i]) return byte < order[i];
  }
  return false;
}

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  init_gcrypt();
  gcry_sexp_t k = nullptr, s = nullptr, d = nullptr;
  gcry_sexp_build(&k, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                  int(key.size()), key.data());
  sexp public_key(k);
  gcry_sexp_build(&s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                  signature.data() + 32);
  sexp sig(s);
  gcry_sexp_build(&d, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                  int(message.size()), message.data());
  sexp data(d);
  return public_key && sig && data && gcry_pk_verify(sig.get(), data.get(), public_key.get()) == 0;
}

asset entry(const release& offer, std::string_view name) {
  auto it = offer.Files.find(std::string(name));
  return it == offer.Files.end() ? asset{} : it->second;
}

expected<void> move(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail("rename " + from + " " + to + ": " + ec.message());
  return {};
}

// Removes a path when it goes out of scope; a failed removal is of no interest.
struct remove_at_exit {
  std::string path;
  ~remove_at_exit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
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

std::string sha256_hex(std::string_view data) {
  init_gcrypt();
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string decode_hex_prefix(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

bool verify(std::string_view key_hex, std::string_view message, std::string_view signature_hex) {
  std::string key = decode_hex_prefix(key_hex);
  std::string signature = decode_hex_prefix(signature_hex);
  if (key_hex.size() != 64 || key.size() != 32 || signature.size() != 64) return false;
  if (!canonical_scalar(std::string_view(signature).substr(32))) return false;
  return ed25519_verify(key, message, signature);
}

std::string signed_message(const release& offer, std::string_view asset) {
  return offer.Version + " " + std::string(asset) + " " + entry(offer, asset).Hash;
}

bool valid(const release& offer, std::string_view key, std::string_view current) {
  auto order = compare_versions(offer.Version, current);
  if (!order || *order != std::strong_ordering::greater) return false;
  return verify(key, signed_message(offer), entry(offer, asset_name()).Signature);
}

expected<release> available(std::string_view url, std::string_view key) {
  auto body = fetch(std::string(url) + "/bin/latest.json", k_manifest_limit);
  if (!body) return std::unexpected(body.error());
  auto offer = read_release(*body);
  if (!offer) return offer;
  if (offer->Version == config::version) return release{};
  if (!valid(*offer, key)) return fail("invalid or older update");
  return offer;
}

expected<std::string> stage(const release& offer, std::string_view url, std::string_view key,
                            std::string exe) {
  if (!valid(offer, key)) return fail("invalid signature");
  auto body = fetch(std::string(url) + "/bin/" + std::string(asset_name()), k_download_limit);
  if (!body) return std::unexpected(body.error());
  // The hash text is compared as signed, so only the lower-case form can match.
  if (sha256_hex(*body) != entry(offer, asset_name()).Hash) return fail("checksum mismatch");
  if (exe.empty()) {
    auto running = executable();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
  return write_staged(std::filesystem::absolute(exe).parent_path().string(), *body);
}

expected<void> restart(const std::string& staged, const std::vector<std::string>& args,
                       std::string exe) {
  remove_at_exit staged_file{staged};
  if (exe.empty()) {
    auto running = executable();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
  const std::string old = exe + ".quorvel-old";
  if (auto moved = move(exe, old); !moved) return moved;
  auto roll_back = [&](const error& cause) -> expected<void> {
    if (!move(old, exe)) return fail(cause.text + ", restore " + old + " manually");
    return std::unexpected(cause);
  };
  if (auto moved = move(staged, exe); !moved) return roll_back(moved.error());
  auto child = start(exe, args);
  if (!child) {
    std::error_code ec;
    std::filesystem::remove(exe, ec);
    return roll_back(child.error());
  }
  std::error_code ec;
  std::filesystem::remove(old, ec);
  return finish(*child);
}

}  // namespace quorvel
