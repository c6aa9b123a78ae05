#pragma once
// The launcher's timers on top of the host's repeating timers, with the rules
// the launcher relies on: a change of Interval or Enabled restarts the
// countdown, setting the value a timer already holds leaves it undisturbed, and
// an interval of 0 never ticks. quenwick-check includes it for TimerIntervalMs
// alone, to tell the waits as the launcher will set them.

#include <cstdint>
#include <functional>

#include "host/host.h"

namespace quenwick {

class Timer {
 public:
  explicit Timer(Host& host, std::uint32_t interval = 1000) : host_(host), interval_(interval) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  std::function<void()> OnTimer;

  std::uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  void SetInterval(std::uint32_t interval);
  void SetEnabled(bool enabled);
  // True while a countdown is running.
  bool Running() const { return id_ != 0; }

 private:
  void Restart();
  void Stop();

  Host& host_;
  std::uint32_t interval_;
  bool enabled_ = false;
  TimerId id_ = 0;
};

// seconds x 1000 in 32-bit wrapping arithmetic, as the timers take it.
std::uint32_t TimerIntervalMs(std::int32_t seconds);

}  // namespace quenwick
