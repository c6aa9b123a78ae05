#include "app/timer.h"

namespace quenwick {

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
  if (id_ == 0) return;
  host_.StopTimer(id_);
  id_ = 0;
}

}  // namespace quenwick
