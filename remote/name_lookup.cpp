/*
 * Waits for a name look-up in slices, running the event pump between them, until it ends or the
 * deadline passes.
 */
#include "remote/name_lookup.h"

#include <algorithm>

namespace quenwick::remote {

using std::chrono::milliseconds;

LookUpResult AwaitLookUp(NameLookUp& look_up, EventPump& event_pump, milliseconds deadline,
                         milliseconds slice, const std::function<milliseconds()>& now) {
  while (true) {
    const LookUpResult result =
        look_up.Wait(std::clamp(deadline - now(), milliseconds::zero(), slice));
    // Returned with ended still false when the time ran out.
    if (result.ended || now() >= deadline) return result;
    event_pump.HandlePendingEvents();
    if (event_pump.Ending()) throw WaitAborted();
  }
}

}  // namespace quenwick::remote
