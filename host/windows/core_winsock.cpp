#include "host/windows/core_winsock.h"

#include <winsock2.h>

#include <stdexcept>
#include <string>

namespace quenwick::host {

void StartWinsock() {
  // A function-local static: started by the first caller, on any thread.
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    throw std::runtime_error("WSAStartup failed: error " + std::to_string(started));
  }
}

}  // namespace quenwick::host
