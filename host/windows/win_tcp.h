#pragma once
// The HTTP client's network on Windows: non-blocking IPv4 Winsock sockets
// waited on with select, and host names looked up the probe's way (StartLookUpIPv4).

#include "remote/http_transport.h"

namespace quenwick::host {

class WinTcpTransport final : public remote::TcpTransport {
 public:
  // Starts Winsock for the process (StartWinsock); throws std::runtime_error
  // when it cannot.
  WinTcpTransport();

  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override;
  std::unique_ptr<remote::TcpStream> StartConnect(std::uint32_t ipv4, std::uint16_t port) override;
  std::chrono::steady_clock::time_point Now() override;
};

}  // namespace quenwick::host
