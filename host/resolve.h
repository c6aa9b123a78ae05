#pragma once
// Host names to IPv4 addresses, the same way for the echo probe and the HTTP
// download: LOCALHOST in any case and dotted quads without a look-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenwick::host {

// A dotted IPv4 address of exactly four numbers 0 to 255, network byte order.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

// Resolves `name` to one IPv4 address in network byte order. Throws
// std::runtime_error when the look-up fails. Blocks; handles no events.
std::uint32_t ResolveIPv4(const std::string& name);

// The system resolver's first IPv4 address for `name`, network byte order;
// throws std::runtime_error when it has none. In host/<platform>/core_resolve.cpp.
std::uint32_t LookUpIPv4(const std::string& name);

}  // namespace quenwick::host
