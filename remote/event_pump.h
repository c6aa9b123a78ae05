#pragma once
// What the network clients need from the launcher while they block its only
// thread: a way to handle pending events, and a word when to stop waiting.

#include <stdexcept>

namespace quenwick::remote {

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Handles the events pending now; called between the slices of a wait
  // (250 ms without data, 125 ms while connecting) and after each block read.
  virtual void HandlePendingEvents() = 0;
  // True once the launcher has begun to end; a waiting client then throws
  // WaitAborted instead of waiting on.
  virtual bool Ending() = 0;
};

// Thrown by a client whose wait was cut short because the launcher is ending.
class WaitAborted : public std::runtime_error {
 public:
  WaitAborted() : std::runtime_error("the launcher is ending") {}
};

// An EventPump that handles nothing and never ends: for tools and tests.
class NoEventPump final : public EventPump {
 public:
  void HandlePendingEvents() override {}
  bool Ending() override { return false; }
};

}  // namespace quenwick::remote
