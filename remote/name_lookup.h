#pragma once
// A name look-up that the network clients look at a step at a time, so that
// a dead or slow name server cannot freeze the window. The seams start one
// (IcmpNetwork, TcpTransport); host/resolve.h runs the system's on a thread of
// its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quenwick::remote {

struct LookUpResult {
  bool ended = false;                    // false while the look-up runs on
  std::optional<std::uint32_t> address;  // once ended: IPv4, network byte order; none on failure
  std::string error;                     // once ended without an address: why
};

class NameLookUp {
 public:
  // Abandons a look-up still running: its result is dropped when it comes.
  virtual ~NameLookUp() = default;
  // Waits at most `wait` (0: just looks) for the look-up to end.
  virtual LookUpResult Wait(std::chrono::milliseconds wait) = 0;
};

// A look-up that had ended before anyone waited: names that need no resolver,
// and the scripted networks of the tests.
class EndedLookUp final : public NameLookUp {
 public:
  explicit EndedLookUp(std::uint32_t address) : result_{true, address, {}} {}
  explicit EndedLookUp(std::string error) : result_{true, std::nullopt, std::move(error)} {}
  LookUpResult Wait(std::chrono::milliseconds) override { return result_; }

 private:
  LookUpResult result_;
};

}  // namespace quenwick::remote
