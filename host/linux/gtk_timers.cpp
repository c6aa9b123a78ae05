// The launcher's timers, on GLib timeout sources.

#include <cstdint>
#include <functional>
#include <utility>

#include "host/linux/gtk_host_internal.h"

namespace quenwick {

TimerId GtkHost::StartTimer(std::uint32_t interval_ms, std::function<void()> tick) {
  auto* timer = new Timer{this, next_timer_id_++, std::move(tick)};
  // GLib keeps the interval as guint and its deadline in 64-bit microseconds,
  // so even 4294967295 ms is kept as given (about 49.7 days).
  timer->source = g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, &GtkHost::OnTimerTick, timer,
                                     &GtkHost::OnTimerGone);
  timers_[timer->id] = timer;
  return timer->id;
}

void GtkHost::StopTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  Timer* timer = found->second;
  timers_.erase(found);
  timer->host = nullptr;
  // Inside its own tick GLib holds the callback data until the tick returns.
  g_source_remove(timer->source);
}

guint GtkHost::TimerSource(TimerId id) const {
  auto found = timers_.find(id);
  return found != timers_.end() ? found->second->source : 0;
}

gboolean GtkHost::OnTimerTick(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  if (timer->host == nullptr) return G_SOURCE_REMOVE;
  timer->host->Guard([&] { timer->tick(); });
  // GLib counts the next interval from now: ticks that fell due while this
  // one ran are not stacked up.
  return G_SOURCE_CONTINUE;
}

void GtkHost::OnTimerGone(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace quenwick
