/*
 * A real change of interval or state drops the host timer and starts a fresh one if ticks are
 * still due.
 */
#include "app/timer.h"

namespace quenwick {

// For example, -1 becomes 4294966296 ms, nearly 50 days.
std::uint32_t TimerIntervalMs(std::int32_t seconds) {
  // Unsigned arithmetic wraps exactly like the 32-bit product does.
  return static_cast<std::uint32_t>(seconds) * 1000u;
}

void Timer::SetInterval(std::uint32_t interval) {
  if (interval == interval_) return;
  interval_ = interval;
  Restart();
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Restart();
}

void Timer::Restart() {
  Stop();
  if (!enabled_ || interval_ == 0) return;
  id_ = host_.StartTimer(interval_, [this] {
    if (OnTimer) OnTimer();
  });
}

void Timer::Stop() {
  // Zero means no host timer is held.
  if (id_ == 0) return;
  host_.StopTimer(id_);
  id_ = 0;
}

}  // namespace quenwick
