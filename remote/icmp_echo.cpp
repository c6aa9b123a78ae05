/*
 * Builds the echo request and judges what comes back, as functions over bytes that keep no state
 * between calls. The caller sends what BuildEchoRequest returns and hands each received message to
 * ClassifyIcmpMessage with the same sequence number. Both place that number low byte first, so the
 * two must change together.
 */
#include "remote/icmp_echo.h"

#include <algorithm>

namespace quenwick::remote {
namespace {

constexpr std::uint8_t kTypeEchoReply = 0;
constexpr std::uint8_t kTypeEchoRequest = 8;
constexpr std::uint8_t kTypeTimestamp = 13;
constexpr std::uint8_t kTypeTimestampReply = 14;
constexpr std::size_t kIcmpHeaderSize = 8;

void PutLsbFirst16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xff);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLsbFirst32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i) & 0xff);
}

// Types that belong on a host's ICMP traffic but never answer our probe:
// unreachable, redirect, time exceeded, parameter problem, timestamp,
// information and address mask (11 to 18), traceroute to mobile and IPv6
// registration (30 to 36), and Photuris (40).
bool IsIgnorableType(std::uint8_t type) {
  return type == 3 || type == 5 || (type >= 11 && type <= 18) || (type >= 30 && type <= 36) ||
         type == 40;
}

}  // namespace

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  // Carries gather in the upper 16 bits and are folded back in after the loop; 32 bits leave ample
  // room for the 134 words of a request.
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  }
  // The odd byte is the high half of its word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402 and
  // returns 0xfbfd.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

EchoRequest BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                             std::uint32_t timestamp_ms, std::string_view data) {
  // Zeroed first: the checksum field must be zero while it is summed, and bytes that nothing fills
  // go out as zero.
  EchoRequest request{};
  request[0] = kTypeEchoRequest;
  request[1] = 0;  // code
  PutLsbFirst16(&request[4], identifier);
  PutLsbFirst16(&request[6], sequence);
  PutLsbFirst32(&request[kEchoTimestampOffset], timestamp_ms);
  const std::size_t kept = std::min(data.size(), kEchoRequestSize - kEchoDataOffset);
  std::copy_n(data.begin(), kept, request.begin() + kEchoDataOffset);
  // The checksum goes in as the big-endian word it was summed as.
  const std::uint16_t checksum = InternetChecksum(request);
  request[2] = static_cast<std::uint8_t>(checksum >> 8);
  request[3] = static_cast<std::uint8_t>(checksum & 0xff);
  return request;
}

const char* ToString(IcmpVerdict verdict) {
  switch (verdict) {
    case IcmpVerdict::kEcho:
      return "echo with our sequence number";
    case IcmpVerdict::kTimestamp:
      return "timestamp message with our sequence number";
    case IcmpVerdict::kSkip:
      return "ICMP message not for us";
    case IcmpVerdict::kTooShort:
      return "ICMP message shorter than its IPv4 header plus 8 bytes";
    case IcmpVerdict::kUnexpectedType:
      return "ICMP message of an unexpected type";
  }
  return "unknown ICMP verdict";
}

ClassifiedIcmp ClassifyIcmpMessage(std::span<const std::uint8_t> received, std::uint16_t sequence,
                                   IcmpFraming framing) {
  // Starts as kTooShort, so the early returns below need set nothing.
  ClassifiedIcmp result;
  std::size_t header_length = 0;
  if (framing == IcmpFraming::kWithIpv4Header) {
    if (received.empty()) return result;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so at least 28 bytes must have
    // arrived.
    header_length = static_cast<std::size_t>(received[0] & 0x0f) * 4;
  }
  // A header length that claims more than arrived is too short as well.
  if (received.size() < header_length + kIcmpHeaderSize) return result;

  const std::span<const std::uint8_t> icmp = received.subspan(header_length);
  result.type = icmp[0];
  result.code = icmp[1];
  // Undoes PutLsbFirst16: 3489 is 0x0da1 and arrives as a1 0d.
  result.sequence = static_cast<std::uint16_t>(icmp[6] | icmp[7] << 8);
  const bool ours = result.sequence == sequence;
  if (result.type == kTypeEchoReply || result.type == kTypeEchoRequest) {
    // Another number is skipped, not failed, so a late answer to an earlier probe does not end
    // this wait.
    result.verdict = ours ? IcmpVerdict::kEcho : IcmpVerdict::kSkip;
  } else if (ours && (result.type == kTypeTimestamp || result.type == kTypeTimestampReply)) {
    // Tested before IsIgnorableType, whose range 11 to 18 also holds 13 and 14; the other order
    // would skip our own timestamp message.
    result.verdict = IcmpVerdict::kTimestamp;
  } else if (IsIgnorableType(result.type)) {
    result.verdict = IcmpVerdict::kSkip;
  } else {
    result.verdict = IcmpVerdict::kUnexpectedType;
  }
  return result;
}

}  // namespace quenwick::remote
