#pragma once

// Hashes and signatures: SHA-256 digests and Ed25519 verification.

#include <string>
#include <string_view>

namespace quorvel {

/// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

/// Hex (either case) to bytes, stopping at the first non-hex character or a final odd digit.
std::string decode_hex_prefix(std::string_view hex);

/// True when `signature_hex` (decoded by `decode_hex_prefix`; only 64 bytes can verify) is a
/// plain Ed25519 signature (RFC 8032) of `message` under `key_hex` (exactly 64 hex digits).
bool verify(std::string_view key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace quorvel
