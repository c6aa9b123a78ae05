#pragma once
// What a blocking wait of the network clients (IcmpClient::Ping,
// HttpClient::Get, for tools and tests) lets run between its slices, and a
// word when to stop waiting. The launcher never blocks on the network: it
// takes the clients' probes and GETs on a step at a time.

#include <stdexcept>

namespace quenwick::remote {

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Called between the slices of a wait (250 ms without data, 125 ms while
  // connecting) and after each block of body read.
  virtual void HandlePendingEvents() = 0;
  // True once the caller wants the wait to stop; a waiting client then
  // throws WaitAborted instead of waiting on.
  virtual bool Ending() = 0;
};

// Thrown by a client whose wait was cut short by its event pump.
class WaitAborted : public std::runtime_error {
 public:
  WaitAborted() : std::runtime_error("the wait was given up") {}
};

// An EventPump that handles nothing and never ends: for tools and tests.
class NoEventPump final : public EventPump {
 public:
  void HandlePendingEvents() override {}
  bool Ending() override { return false; }
};

}  // namespace quenwick::remote
