// ICMP echo messages as bytes: checksums, requests, and telling replies and errors about our
// request from everything else a socket receives.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/icmp.hpp"

namespace quorvel {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t k_self = 0x0a000001;    // 10.0.0.1
constexpr std::uint32_t k_target = 0x0a000002;  // 10.0.0.2
constexpr std::uint32_t k_router = 0x0a0000fe;  // 10.0.0.254
constexpr echo k_request{k_target, 0x1234, 0x5678};

// An IPv4 header of `words` 32-bit words (options are zeros) for `protocol` from `from` to `to`.
bytes ip_header(std::uint32_t from, std::uint32_t to, std::uint8_t protocol = 1, int words = 5,
                int version = 4) {
  // At least 20 bytes are made even when `words` claims fewer, so the address writes up to byte 19
  // stay in range. With words = 4 the first byte says 0x44, a 16-byte header, while the buffer is
  // a full 20 bytes; that contradiction is what the "too short" cases need.
  bytes h(std::size_t(std::max(words, 5)) * 4, 0);
  h[0] = std::uint8_t(version << 4 | words);
  // The total length (bytes 2 and 3) and the header checksum (bytes 10 and 11) stay zero, so the
  // cases that expect a match also show that the matchers do not depend on them.
  h[8] = 64;
  h[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 put the top byte first: 0x0a000002 becomes 0a 00 00 02.
    h[std::size_t(12 + i)] = std::uint8_t(from >> (24 - 8 * i));
    h[std::size_t(16 + i)] = std::uint8_t(to >> (24 - 8 * i));
  }
  return h;
}

// An echo header (request 8 or reply 0) with a correct checksum.
bytes echo_header(std::uint8_t type, std::uint16_t id, std::uint16_t sequence,
                  std::uint8_t code = 0) {
  bytes m{type,
          code,
          0,
          0,
          std::uint8_t(id >> 8),
          std::uint8_t(id),
          std::uint8_t(sequence >> 8),
          std::uint8_t(sequence)};
  // The two checksum bytes must still be zero while the sum is taken; the result then goes in high
  // byte first, like the other 16-bit fields.
  std::uint16_t sum = internet_checksum(m);
  m[2] = std::uint8_t(sum >> 8);
  m[3] = std::uint8_t(sum);
  return m;
}

bytes joined(const bytes& a, const bytes& b) {
  bytes out;
  out.reserve(a.size() + b.size());
  for (const bytes* part : {&a, &b}) {
    for (std::uint8_t byte : *part)
      out.push_back(byte);
  }
  return out;
}

// `b` without its last `n` bytes.
bytes cut(bytes b, std::size_t n) {
  // `n` must not exceed the size: the unsigned subtraction would wrap and resize would throw.
  b.resize(b.size() - n);
  return b;
}

// An ICMP error of `type` that quotes `quoted` (an IP header and what followed it).
bytes icmp_error(std::uint8_t type, const bytes& quoted) {
  // Eight header bytes come before the quote, all zero but the type. The checksum below covers the
  // quoted packet too, so the quote has to be joined on first.
  bytes m = joined({type, 0, 0, 0, 0, 0, 0, 0}, quoted);
  std::uint16_t sum = internet_checksum(m);
  m[2] = std::uint8_t(sum >> 8);
  m[3] = std::uint8_t(sum);
  return m;
}

// 28 bytes: a 20-byte IP header and an 8-byte echo header. Cutting 1 byte therefore leaves 7 bytes
// of the echo header, and cutting 9 leaves 19 bytes, less than the IP header itself.
const bytes k_our_request = joined(ip_header(k_self, k_target), echo_header(8, 0x1234, 0x5678));

TEST(internet_checksum, sums_words_in_network_order) {
  struct {
    const char* name;
    bytes data;
    std::uint16_t sum;
  } cases[] = {
      // The example of RFC 1071, 3: the sum is ddf2, the checksum its complement.
      {"rfc 1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {"odd length pads a zero byte", {0x01}, 0xfeff},
      {"nothing", {}, 0xffff},
      {"carries fold back in", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
      {"a message with its checksum", echo_header(8, 0xbeef, 7), 0},
  };
  // Worked sums: a lone 01 counts as the word 0100, whose complement is feff. ffff + 0001 = 10000
  // folds to 0001, so the checksum is fffe. A message that already holds its checksum sums to
  // ffff, which gives 0; match_packet can be tested for damage on that ground.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internet_checksum(c.data), c.sum);
  }
}

TEST(echo_request, is_an_echo_header_with_identifier_sequence_and_checksum) {
  auto request = echo_request(k_request);
  // The checksum 8f53 is the complement of 0800 + 1234 + 5678 = 70ac.
  EXPECT_EQ(bytes(request.begin(), request.end()),
            (bytes{0x08, 0x00, 0x8f, 0x53, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(internet_checksum(request), 0);
}

// A reply matches only if sender, identifier and sequence all agree and its code is 0. An error
// may come from any host, such as a router on the way, so there the quoted packet decides: it must
// be IPv4, carry ICMP, go to our target and hold our echo request. With a 6-word quoted header
// that request starts at byte 24 of the quote instead of 20.
TEST(match_message, tells_our_reply_and_errors_about_our_request_from_the_rest) {
  struct {
    const char* name;
    bytes message;
    std::uint32_t sender;
    echo_match match;
  } cases[] = {
      {"our reply", echo_header(0, 0x1234, 0x5678), k_target, echo_match::reply},
      {"reply from another host", echo_header(0, 0x1234, 0x5678), k_router, echo_match::other},
      {"another identifier", echo_header(0, 0x1235, 0x5678), k_target, echo_match::other},
      {"another sequence", echo_header(0, 0x1234, 0x5679), k_target, echo_match::other},
      {"reply with a code", echo_header(0, 0x1234, 0x5678, 1), k_target, echo_match::other},
      // A raw socket also sees the requests, ours included.
      {"our own request", echo_header(8, 0x1234, 0x5678), k_self, echo_match::other},
      {"shorter than a header", bytes{0, 0, 0, 0, 0x12, 0x34, 0x56}, k_target, echo_match::other},
      {"reply with data", joined(echo_header(0, 0x1234, 0x5678), {1, 2, 3}), k_target,
       echo_match::reply},
      {"unreachable about our request", icmp_error(3, k_our_request), k_router, echo_match::error},
      {"time exceeded about our request", icmp_error(11, k_our_request), k_router,
       echo_match::error},
      {"parameter problem about our request", icmp_error(12, k_our_request), k_router,
       echo_match::error},
      {"redirect is no failure", icmp_error(5, k_our_request), k_router, echo_match::other},
      {"about a request to another host",
       icmp_error(3, joined(ip_header(k_self, k_router), echo_header(8, 0x1234, 0x5678))), k_router,
       echo_match::other},
      {"about another exchange",
       icmp_error(3, joined(ip_header(k_self, k_target), echo_header(8, 0x1234, 0x0001))), k_router,
       echo_match::other},
      {"about a datagram of another protocol",
       icmp_error(3, joined(ip_header(k_self, k_target, 17), echo_header(8, 0x1234, 0x5678))),
       k_router, echo_match::other},
      {"about a reply, not a request",
       icmp_error(3, joined(ip_header(k_self, k_target), echo_header(0, 0x1234, 0x5678))), k_router,
       echo_match::other},
      // The quoted header's length field says where the quoted echo header starts.
      {"quoted header with options",
       icmp_error(3, joined(ip_header(k_self, k_target, 1, 6), echo_header(8, 0x1234, 0x5678))),
       k_router, echo_match::error},
      {"quoted header length too short",
       icmp_error(3, joined(ip_header(k_self, k_target, 1, 4), echo_header(8, 0x1234, 0x5678))),
       k_router, echo_match::other},
      {"quoted packet not IPv4",
       icmp_error(3, joined(ip_header(k_self, k_target, 1, 5, 6), echo_header(8, 0x1234, 0x5678))),
       k_router, echo_match::other},
      {"quote cut inside the echo header", icmp_error(3, cut(k_our_request, 1)), k_router,
       echo_match::other},
      {"quote cut inside the IP header", icmp_error(3, cut(k_our_request, 9)), k_router,
       echo_match::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No checksum is verified at this level. "reply with data" appends bytes after the checksum
    // was computed, so its sum no longer comes out as zero, and it still has to match.
    EXPECT_EQ(match_message(c.message, c.sender, k_request), c.match);
  }
}

TEST(match_packet, reads_the_sender_and_checks_the_checksum_of_a_raw_packet) {
  bytes reply = echo_header(0, 0x1234, 0x5678);
  bytes bad_sum = reply;
  // One flipped bit is enough to make the sum over the message differ from zero.
  bad_sum[3] ^= 1;
  // Here the sender is not passed in but read from the source address of the outer IP header. The
  // ICMP message starts where that header's length field says, at byte 28 for 7 words, and what
  // follows is judged as in match_message once its checksum holds.
  struct {
    const char* name;
    bytes packet;
    echo_match match;
  } cases[] = {
      {"our reply", joined(ip_header(k_target, k_self), reply), echo_match::reply},
      {"reply from another host", joined(ip_header(k_router, k_self), reply), echo_match::other},
      {"wrong checksum", joined(ip_header(k_target, k_self), bad_sum), echo_match::other},
      {"header with options", joined(ip_header(k_target, k_self, 1, 7), reply), echo_match::reply},
      {"header length below the minimum", joined(ip_header(k_target, k_self, 1, 4), reply),
       echo_match::other},
      {"cut inside the echo header", cut(joined(ip_header(k_target, k_self), reply), 2),
       echo_match::other},
      {"only an IP header", ip_header(k_target, k_self), echo_match::other},
      {"nothing", {}, echo_match::other},
      {"error about our request", joined(ip_header(k_router, k_self), icmp_error(3, k_our_request)),
       echo_match::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_packet(c.packet, k_request), c.match);
  }
}

}  // namespace
}  // namespace quorvel
