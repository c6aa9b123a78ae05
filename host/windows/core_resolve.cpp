// The system resolver on Windows, for host/resolve.cpp. GetAddrInfoW, since
// the ANSI getaddrinfo would read a UTF-8 name in the ANSI code page.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "host/resolve.h"
#include "host/windows/core_winsock.h"
#include "host/windows/win_text.h"

namespace quenwick::host {

std::uint32_t LookUpIPv4(const std::string& name) {
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const std::wstring wide = Widen(name);
  const int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve host \"" + name + "\": error " + std::to_string(rc));
  }
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owner(found, FreeAddrInfoW);
  sockaddr_in in{};
  std::memcpy(&in, found->ai_addr, sizeof in);
  return in.sin_addr.s_addr;
}

}  // namespace quenwick::host
