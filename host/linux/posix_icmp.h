#pragma once
// The real side of the echo client's seam: ICMP sockets, the resolver and the
// monotonic clock of this Linux host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/icmp_network.h"

namespace quenwick::host {

class PosixIcmpNetwork final : public remote::IcmpNetwork {
 public:
  // StartLookUpIPv4 (host/resolve.h).
  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override;
  // The low 16 bits of getpid().
  std::uint16_t Identifier() override;
  // A raw IPv4 ICMP socket; when raw sockets are refused (no CAP_NET_RAW), an
  // ICMP datagram socket, which the kernel allows to the groups in
  // net.ipv4.ping_group_range. Both with IP_TTL 128. When neither opens,
  // throws with both reasons: IcmpRefused when both were refused for lack of
  // rights (EPERM or EACCES), else IcmpError.
  std::unique_ptr<remote::IcmpSocket> Open(std::uint16_t identifier) override;
  // CLOCK_MONOTONIC.
  std::chrono::milliseconds Now() override;
};

}  // namespace quenwick::host
