// Hashes and Ed25519 signatures on libgcrypt.

#include <gcrypt.h>

#include <array>
#include <memory>
#include <mutex>
#include <type_traits>

#include "services/signature.hpp"

namespace quorvel {

namespace {

// libgcrypt wants one initialisation before first use; only public-key operations and hashes
// run here, so no secure memory is needed.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another part of the process may have set up libgcrypt already; its settings then stay as
    // they are.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // This call has to come before the other set-up steps; with a null argument it demands no
    // minimum version.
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
  // Both numbers are little-endian, so the comparison starts at the last byte and the first
  // difference decides: a top byte of 0x0f passes at once, 0x11 fails at once. `s` must hold at
  // least 32 bytes.
  for (size_t i = order.size(); i-- > 0;) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte != order[i]) return byte < order[i];
  }
  // A value equal to the order is already too large.
  return false;
}

// A build that fails leaves its pointer null, and the null tests in the last line turn that into a
// plain false.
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

}  // namespace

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
  // A last digit without a partner is left out: "abc" gives the single byte 0xab.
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
  // Both key lengths matter: 65 digits would also decode to 32 bytes, and 64 characters with a
  // non-hex one among them decode to fewer. The signature is measured only after decoding, so a
  // line feed after its 128 digits is ignored.
  if (key_hex.size() != 64 || key.size() != 32 || signature.size() != 64) return false;
  // S is the second half; the size test above guarantees the 32 bytes that canonical_scalar
  // indexes.
  if (!canonical_scalar(std::string_view(signature).substr(32))) return false;
  return ed25519_verify(key, message, signature);
}

}  // namespace quorvel
