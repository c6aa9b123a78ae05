// The system resolver on Windows, for host/resolve.cpp. GetAddrInfoW, since
// the ANSI getaddrinfo would read a UTF-8 name in the ANSI code page.

#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <process.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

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

namespace {

unsigned __stdcall RunDetached(void* argument) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  (*work)();
  return 0;
}

}  // namespace

// Not std::thread: winpthreads (mingw-w64's threads under libstdc++) recycles
// a detached thread's record when the thread ends, and under load in Wine a
// detached thread started just after another ended was seen to begin with a
// null argument and crash in libstdc++'s thread start. The probe's look-up
// and then the download's are two such threads in a row. A thread of the C
// runtime, its handle closed at once, is detached without that record.
void StartDetachedThread(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  const auto thread = _beginthreadex(nullptr, 0, &RunDetached, owned.get(), 0, nullptr);
  if (thread == 0) {
    throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  }
  (void)owned.release();
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace quenwick::host
