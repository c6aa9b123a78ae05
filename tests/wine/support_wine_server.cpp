/*
 * Polls the request list every 50 ms until it holds enough entries or the deadline passes, so
 * callers must check the size they get.
 */
#include "tests/wine/support_wine_server.h"

#include <thread>

namespace quenwick::wine {

std::vector<std::string> WholeRequestServer::WaitForRequests(
    std::size_t count, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto requests = Requests();
    if (requests.size() >= count || std::chrono::steady_clock::now() >= end) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quenwick::wine
