#include "host/resolve.h"

#include <array>
#include <cstring>

#include "remote/ascii.h"

namespace quenwick::host {

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::array<unsigned char, 4> octets{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    octets[static_cast<std::size_t>(part)] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  // Network byte order is the octets in memory as written, whatever the host's order.
  std::uint32_t address = 0;
  std::memcpy(&address, octets.data(), sizeof address);
  return address;
}

std::uint32_t ResolveIPv4(const std::string& name) {
  if (remote::EqualsIgnoringCase(name, "localhost")) return *ParseDottedQuad("127.0.0.1");
  if (auto quad = ParseDottedQuad(name)) return *quad;
  return LookUpIPv4(name);
}

}  // namespace quenwick::host
