#include "host/linux/posix_tcp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "host/linux/scoped_fd.h"
#include "host/resolve.h"

namespace quenwick::host {
namespace {

using std::chrono::milliseconds;

// A request is a few hundred bytes and fits an empty send buffer at once; this
// only keeps a peer that never drains its window from holding us for ever.
constexpr milliseconds kSendStallLimit{120000};

int PollTimeout(milliseconds wait) {
  if (wait < milliseconds::zero()) return 0;
  return wait > milliseconds(1 << 30) ? (1 << 30) : static_cast<int>(wait.count());
}

// One poll for `events`; 0 on time-out or EINTR (the caller's loop owns the
// deadline and simply asks again), -1 on error, else the revents.
int PollOnce(int fd, short events, milliseconds wait) {
  pollfd entry{fd, events, 0};
  int rc = poll(&entry, 1, PollTimeout(wait));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc == 0 ? 0 : entry.revents;
}

class PosixTcpStream final : public remote::TcpStream {
 public:
  PosixTcpStream(int fd, bool connected) : fd_(fd), connected_(connected) {}

  Connect WaitConnected(milliseconds wait) override {
    if (connected_) return Connect::kConnected;
    int revents = PollOnce(fd_.get(), POLLOUT, wait);
    if (revents < 0) return Connect::kFailed;
    if (revents == 0) return Connect::kPending;
    // Writable (or POLLERR/POLLHUP): SO_ERROR tells how the attempt ended.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Connect::kFailed;
    }
    connected_ = true;
    return Connect::kConnected;
  }

  bool SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd entry{fd_.get(), POLLOUT, 0};
      int rc = poll(&entry, 1, PollTimeout(kSendStallLimit));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
    }
    return true;
  }

  Received Receive(milliseconds wait, std::span<char> buffer) override {
    int revents = PollOnce(fd_.get(), POLLIN, wait);
    if (revents < 0) return {Read::kError, 0};
    if (revents == 0) return {Read::kSilence, 0};
    while (true) {
      ssize_t got = recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (got > 0) return {Read::kData, static_cast<std::size_t>(got)};
      if (got == 0) return {Read::kClosed, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Read::kSilence, 0};
      return {Read::kError, 0};
    }
  }

 private:
  ScopedFd fd_;
  bool connected_;
};

}  // namespace

std::unique_ptr<remote::NameLookUp> PosixTcpTransport::StartLookUp(const std::string& host) {
  return StartLookUpIPv4(host);
}

std::unique_ptr<remote::TcpStream> PosixTcpTransport::StartConnect(std::uint32_t ipv4,
                                                                   std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  ScopedFd owner(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ipv4;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  bool connected = rc == 0;
  // EINPROGRESS is the usual answer of a non-blocking connect; after EINTR the
  // attempt also goes on in the background and completes like one.
  if (!connected && errno != EINPROGRESS && errno != EINTR) return nullptr;
  auto stream = std::make_unique<PosixTcpStream>(fd, connected);
  owner.release();
  return stream;
}

std::chrono::steady_clock::time_point PosixTcpTransport::Now() {
  return std::chrono::steady_clock::now();
}

}  // namespace quenwick::host
