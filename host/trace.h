#pragma once
// Trace points, for profiling where a run's time goes. A build configured with
// -DQUENWICK_TRACE=ON (`make profile` makes one in build-profile/) writes one
// line to stderr at each: "quenwick-trace <ns since the epoch> <step>". In
// every other build they are nothing at all.

#ifdef QUENWICK_TRACE
#include <chrono>
#include <cstdio>
#endif

namespace quenwick {

inline void Trace([[maybe_unused]] const char* step) {
#ifdef QUENWICK_TRACE
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, "quenwick-trace %lld %s\n", static_cast<long long>(now.count()), step);
#endif
}

}  // namespace quenwick
