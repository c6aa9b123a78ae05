#include "remote/probe_host.h"

#include <cmath>
#include <limits>

namespace quenwick::remote {

std::string ExtractProbeHost(std::string_view url) {
  std::string host(url);
  if (host.find("http://") != std::string::npos) {
    // The cut runs from the start of the text, not from "http://", to the first
    // "//" anywhere; "http://" holds one, so the search cannot fail.
    host.erase(0, host.find("//") + 2);
  }
  if (const auto slash = host.find('/'); slash != std::string::npos) host.erase(slash);
  return host;
}

std::int32_t EchoWaitMs(std::int32_t refresh_budget_s) {
  const double wait_ms = std::round(static_cast<double>(refresh_budget_s) / 5.0 * 1000.0);
  // A negative budget means "do not wait": the socket is polled once. Budgets
  // above 10,737,418 s do not fit receive_timeout_ms and wait as long as it can say.
  if (wait_ms <= 0.0) return 0;
  if (wait_ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(wait_ms);
}

std::int32_t ReadWaitMs(std::int32_t refresh_budget_s) {
  const double ms = std::round(refresh_budget_s / 5.0 * 4000.0);
  if (ms <= 0) return 0;
  if (ms >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

}  // namespace quenwick::remote
