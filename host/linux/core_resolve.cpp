// The system resolver on POSIX, for host/resolve.cpp.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "host/resolve.h"

namespace quenwick::host {

// Resolves a name to the first IPv4 address getaddrinfo lists, blocking the caller meanwhile, and
// runs work on threads nobody can join.
std::uint32_t LookUpIPv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve host \"" + name + "\": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  sockaddr_in in{};
  std::memcpy(&in, found->ai_addr, sizeof in);
  return in.sin_addr.s_addr;
}

// An exception escaping the work ends the process, so it must catch its own.
void StartDetachedThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace quenwick::host
