/*
 * Builds ICMP echo requests and decides whether a received message answers a given one.
 * `match_packet` takes a packet with its IPv4 header, checks the checksum and passes the rest to
 * `match_message`, which also serves callers that already have the bare message and its sender. A
 * reply is matched by sender, identifier and sequence, an error by the request it quotes. Whatever
 * fits neither is reported as `other`.
 */
#include "core/icmp.hpp"

namespace quorvel {

namespace {

constexpr std::uint8_t k_echo_reply = 0;
constexpr std::uint8_t k_unreachable = 3;
constexpr std::uint8_t k_echo = 8;
constexpr std::uint8_t k_time_exceeded = 11;
constexpr std::uint8_t k_parameter_problem = 12;
constexpr std::uint8_t k_protocol_icmp = 1;
constexpr std::size_t k_ip_header = 20;

// Reads in network byte order, high byte first, without a bounds check: callers test the length
// beforehand.
std::uint16_t wire16(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint16_t(p[at] << 8 | p[at + 1]);
}

std::uint32_t wire32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t(wire16(p, at)) << 16 | wire16(p, at + 2);
}

// The length of the IPv4 header at the start of `packet`, or 0 when there is no valid one
// followed by at least an echo header.
std::size_t ip_header_length(std::span<const std::uint8_t> packet) {
  if (packet.size() < k_ip_header || (packet[0] >> 4) != 4) {
    return 0;
  }
  // The low four bits count 32-bit words: 0x45 means 20 bytes, and 0x46 means 24, with options.
  std::size_t header = std::size_t(packet[0] & 15) * 4;
  return header >= k_ip_header && packet.size() >= header + k_echo_size ? header : 0;
}

// An error quotes the IP header of the packet it is about and at least 8 bytes after it.
bool quotes_request(std::span<const std::uint8_t> quoted, const echo& request) {
  std::size_t header = ip_header_length(quoted);
  // The nonzero header length is tested first because it covers the reads after it. Byte 9 holds
  // the protocol and bytes 16 to 19 the destination.
  return header != 0 && quoted[9] == k_protocol_icmp && wire32(quoted, 16) == request.destination &&
         quoted[header] == k_echo && same_exchange(quoted.subspan(header), request);
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += std::uint32_t(data[i]) << 8 | data[i + 1];
  }
  // An odd last byte counts as the high half of a word padded with zero.
  if (data.size() % 2 != 0) {
    sum += std::uint32_t(data.back()) << 8;
  }
  // Carries are added back in at the low end until the sum fits 16 bits: 0x1fffe becomes 0xffff.
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return std::uint16_t(~sum);
}

std::array<std::uint8_t, k_echo_size> echo_request(const echo& request) {
  std::array<std::uint8_t, k_echo_size> header{k_echo,
                                               0,
                                               0,
                                               0,
                                               std::uint8_t(request.id >> 8),
                                               std::uint8_t(request.id),
                                               std::uint8_t(request.sequence >> 8),
                                               std::uint8_t(request.sequence)};
  // Computed while the checksum bytes are still zero. Identifier 1 and sequence 2 sum to 0x0803,
  // giving 0xf7fc; summing the finished header then yields 0, which `match_packet` relies on.
  std::uint16_t sum = internet_checksum(header);
  header[2] = std::uint8_t(sum >> 8);
  header[3] = std::uint8_t(sum);
  return header;
}

bool same_exchange(std::span<const std::uint8_t> header, const echo& request) {
  return header.size() >= k_echo_size && wire16(header, 4) == request.id &&
         wire16(header, 6) == request.sequence;
}

bool is_icmp_error(std::uint8_t type) {
  return type == k_unreachable || type == k_time_exceeded || type == k_parameter_problem;
}

echo_match match_message(std::span<const std::uint8_t> message, std::uint32_t sender,
                         const echo& request) {
  if (message.size() < k_echo_size) {
    return echo_match::other;
  }
  if (message[0] == k_echo_reply) {
    bool ours = message[1] == 0 && sender == request.destination && same_exchange(message, request);
    return ours ? echo_match::reply : echo_match::other;
  }
  // The sender is not compared here, since a router on the way may report the error. The quoted
  // packet starts after the 8-byte ICMP header; an empty or short quote does not match.
  if (is_icmp_error(message[0]) && quotes_request(message.subspan(8), request)) {
    return echo_match::error;
  }
  return echo_match::other;
}

echo_match match_packet(std::span<const std::uint8_t> packet, const echo& request) {
  std::size_t header = ip_header_length(packet);
  if (header == 0 || internet_checksum(packet.subspan(header)) != 0) {
    return echo_match::other;
  }
  // Bytes 12 to 15 of the IPv4 header hold the source address.
  return match_message(packet.subspan(header), wire32(packet, 12), request);
}

}  // namespace quorvel
