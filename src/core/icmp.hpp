#pragma once

// ICMP echo messages as bytes: building a request and telling its reply, an error about it,
// and everything else apart. Addresses are host-order numbers (as parse_ipv4 gives them);
// multi-byte fields are read from the wire in network order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel {

/// What identifies one echo request.
struct echo {
  std::uint32_t destination = 0;
  std::uint16_t id = 0;
  std::uint16_t sequence = 0;
};

/// How a received message relates to a request.
enum class echo_match { other, reply, error };

/// Size of an echo header; the requests carry no data after it.
inline constexpr std::size_t k_echo_size = 8;

/// The Internet checksum (RFC 1071) of `data`; 0 over a message that carries a correct one.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

/// The echo request for `request`, checksum included.
std::array<std::uint8_t, k_echo_size> echo_request(const echo& request);

/// True when `header` starts with an echo header of `request`'s identifier and sequence.
bool same_exchange(std::span<const std::uint8_t> header, const echo& request);

/// True for the ICMP types that report a failed delivery: destination unreachable, time
/// exceeded, parameter problem.
bool is_icmp_error(std::uint8_t type);

/// One ICMP message, header first, received from `sender`: our reply (an echo reply of code 0
/// from the destination with our identifier and sequence), an error that quotes our request
/// (its IPv4 header with our destination and protocol ICMP, then our echo header), or other.
echo_match match_message(std::span<const std::uint8_t> message, std::uint32_t sender,
                         const echo& request);

/// A whole IPv4 packet as a raw socket receives it: as `match_message` for the ICMP message
/// it carries from its source address, and other when the header is malformed or the ICMP
/// checksum is wrong.
echo_match match_packet(std::span<const std::uint8_t> packet, const echo& request);

}  // namespace quorvel
