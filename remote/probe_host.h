#pragma once
// What the refresh needs from the options: the host part of options_url, and
// the shares of the options budget the probe and the download may wait.

#include <cstdint>
#include <string>
#include <string_view>

namespace quenwick::remote {

// The probe host of `url`: when it holds "http://" (case-sensitive) anywhere,
// everything from its start through the first "//" goes; then everything from
// the first "/" on. Nothing else is cut, so a port, user information or another
// scheme stays in the host and makes its look-up fail.
std::string ExtractProbeHost(std::string_view url);

// The echo wait in milliseconds: one fifth of `refresh_budget_s` seconds.
std::int32_t EchoWaitMs(std::int32_t refresh_budget_s);

// The download's longest wait for further data in milliseconds: four fifths of
// `refresh_budget_s` seconds; 0 (no limit) for a budget of 0 or below, and
// clamped to what read_timeout_ms can hold.
std::int32_t ReadWaitMs(std::int32_t refresh_budget_s);

}  // namespace quenwick::remote
