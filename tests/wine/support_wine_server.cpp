#include "tests/wine/support_wine_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenwick::wine {

WholeRequestServer::~WholeRequestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string WholeRequestServer::Start(e2e::OptionsServer::Script script, int net_namespace) {
  script_ = std::move(script);
  // A socket belongs to the namespace its thread was in when it was made: step
  // in for the bind, then back.
  int own_namespace = -1;
  if (net_namespace >= 0) {
    own_namespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_namespace < 0 || ::setns(net_namespace, CLONE_NEWNET) != 0) {
      const std::string why = std::strerror(errno);
      if (own_namespace >= 0) ::close(own_namespace);
      return "cannot enter the network namespace: " + why;
    }
  }
  std::string reason;
  for (int n = 2; n < 250 && listen_fd_ < 0; ++n) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = std::string("socket: ") + std::strerror(errno);
      break;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(0x7f000000u | static_cast<unsigned>(n));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(fd, 16) == 0) {
      listen_fd_ = fd;
      address_ = "127.0.0." + std::to_string(n);
      break;
    }
    reason = std::strerror(errno);
    ::close(fd);
    if (errno == EACCES || errno == EPERM) break;
  }
  if (own_namespace >= 0) {
    ::setns(own_namespace, CLONE_NEWNET);
    ::close(own_namespace);
  }
  if (listen_fd_ < 0) {
    return "cannot listen on port 80 of a loopback address (" + reason +
           "); the refresh runs need root or CAP_NET_BIND_SERVICE";
  }
  thread_ = std::thread([this] { Loop(); });
  return "";
}

void WholeRequestServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      script_(fd);
      ::close(fd);
    });
  }
}

std::vector<std::string> WholeRequestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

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
