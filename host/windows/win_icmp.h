#pragma once
// The real side of the echo client's seam on Windows: the ICMP helper API of
// iphlpapi (no administrator rights needed), the resolver and a monotonic clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/icmp_network.h"

namespace quenwick::host {

class WinIcmpNetwork final : public remote::IcmpNetwork {
 public:
  // StartLookUpIPv4 (host/resolve.h).
  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override;
  // The low 16 bits of GetCurrentProcessId().
  std::uint16_t Identifier() override;
  // An IcmpCreateFile handle. Windows writes the echo's identifier and
  // sequence number on the wire itself; the messages Receive returns carry
  // the request's own, so the client sees what it sent. Throws IcmpRefused
  // when the handle is denied (ERROR_ACCESS_DENIED), else IcmpError.
  std::unique_ptr<remote::IcmpSocket> Open(std::uint16_t identifier) override;
  // std::chrono::steady_clock.
  std::chrono::milliseconds Now() override;
};

}  // namespace quenwick::host
