#pragma once
// The bytes of the echo probe: the request as it goes on the wire, and how
// one ICMP message read during the wait is judged. No sockets here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenwick::remote {

inline constexpr std::size_t kEchoPacketSize = 256;                    // data bytes asked for
inline constexpr std::size_t kEchoRequestSize = kEchoPacketSize + 12;  // 268 bytes of ICMP
inline constexpr std::size_t kEchoReceiveBufferSize = kEchoRequestSize + 20;  // + IPv4 header
inline constexpr std::size_t kEchoTimestampOffset = 20;
inline constexpr std::size_t kEchoDataOffset = 24;
inline constexpr std::uint16_t kFirstEchoSequence = 3489;
inline constexpr int kEchoTtl = 128;

using EchoRequest = std::array<std::uint8_t, kEchoRequestSize>;

// RFC 1071: one's complement of the one's complement sum of big-endian 16-bit
// words, an odd last byte padded with zero. A message that carries its own
// correct checksum sums to 0.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

// The 268-byte echo request. Unlike most of ICMP, the identifier, sequence
// number and time stamp stand least-significant byte first; the checksum is
// RFC 1071's, so the whole message verifies. `data` (at most 244 bytes are
// kept) follows the time stamp; the launcher sends none.
EchoRequest BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                             std::uint32_t timestamp_ms, std::string_view data = {});

// Where the ICMP message starts in what a socket returned: raw IPv4 sockets
// hand over the IPv4 header too, ICMP datagram sockets only the ICMP message
// (a header length of 0).
enum class IcmpFraming { kWithIpv4Header, kIcmpOnly };

// What one received message does to the wait for the probe's answer.
enum class IcmpVerdict {
  kEcho,            // echo reply or request with our sequence number: success
  kTimestamp,       // timestamp message with our sequence number: ends the wait, a failure
  kSkip,            // not ours, or a known kind we ignore: the wait goes on
  kTooShort,        // less than the IPv4 header plus 8 bytes: an error
  kUnexpectedType,  // an ICMP type outside the known ones: an error
};

const char* ToString(IcmpVerdict verdict);

struct ClassifiedIcmp {
  IcmpVerdict verdict = IcmpVerdict::kTooShort;
  std::uint8_t type = 0;       // valid unless kTooShort
  std::uint8_t code = 0;       // valid unless kTooShort
  std::uint16_t sequence = 0;  // as read, least-significant byte first; valid unless kTooShort
};

// Judges `received`, whatever its bytes; never reads past its end. `sequence`
// is the one the probe sent. The identifier, source and echoed data are not
// compared, so another pinger's echo with our number counts as ours.
ClassifiedIcmp ClassifyIcmpMessage(std::span<const std::uint8_t> received, std::uint16_t sequence,
                                   IcmpFraming framing = IcmpFraming::kWithIpv4Header);

}  // namespace quenwick::remote
