// Any bytes a socket may hand over must come out as a verdict, never as a read
// past the buffer. The first byte picks the framing and, with the second, the
// sequence number the probe is taken to have sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote/icmp_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quenwick::remote::ClassifyIcmpMessage;
  using quenwick::remote::IcmpFraming;
  using quenwick::remote::IcmpVerdict;

  const std::span<const std::uint8_t> bytes(data, size);
  const std::uint16_t sequence = size >= 2 && (data[0] & 0x80)
                                     ? static_cast<std::uint16_t>(data[0] << 8 | data[1])
                                     : quenwick::remote::kFirstEchoSequence;
  for (const auto framing : {IcmpFraming::kWithIpv4Header, IcmpFraming::kIcmpOnly}) {
    const auto classified = ClassifyIcmpMessage(bytes, sequence, framing);
    switch (classified.verdict) {
      case IcmpVerdict::kEcho:
      case IcmpVerdict::kTimestamp:
        if (classified.sequence != sequence) std::abort();
        break;
      case IcmpVerdict::kSkip:
      case IcmpVerdict::kTooShort:
      case IcmpVerdict::kUnexpectedType:
        break;
      default:
        std::abort();
    }
  }
  return 0;
}
