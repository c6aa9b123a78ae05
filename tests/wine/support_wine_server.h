#pragma once
// The options server of the Linux runs (tests/gui/support_options_server.h),
// seen with whole requests, to hold the Windows launcher's bytes against the
// Linux build's.

#include <chrono>
#include <string>
#include <vector>

#include "tests/gui/support_options_server.h"

namespace quenwick::wine {

class WholeRequestServer : public e2e::OptionsServer {
 public:
  // The requests so far, each up to and with its empty line.
  std::vector<std::string> Requests() const { return WholeRequests(); }
  // Polls until `count` requests came or the deadline passed.
  std::vector<std::string> WaitForRequests(std::size_t count,
                                           std::chrono::milliseconds deadline) const;
};

}  // namespace quenwick::wine
