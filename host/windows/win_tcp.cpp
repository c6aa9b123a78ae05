#include "host/windows/win_tcp.h"

#include <winsock2.h>

#include <stdexcept>
#include <utility>

#include "host/resolve.h"
#include "host/windows/core_winsock.h"

namespace quenwick::host {
namespace {

using std::chrono::milliseconds;

// A request is a few hundred bytes and fits an empty send buffer at once; this
// only keeps a peer that never drains its window from holding us for ever.
constexpr milliseconds kSendStallLimit{120000};

class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET socket) : socket_(socket) {}
  ~ScopedSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

timeval SelectTimeout(milliseconds wait) {
  if (wait < milliseconds::zero()) wait = milliseconds::zero();
  // select's seconds are a long; a day is far beyond any wait of the client.
  if (wait > milliseconds(86400000)) wait = milliseconds(86400000);
  const auto count = wait.count();
  return timeval{static_cast<long>(count / 1000), static_cast<long>(count % 1000 * 1000)};
}

enum class Want { kRead, kWrite, kConnect };
enum class Ready { kNone, kReady, kFailed, kError };

// One select on `socket`. A failed connect shows in the exception set, not the
// write set as with poll on POSIX; WSAPoll is avoided since Windows before 10
// 2004 does not report such a failure at all. Reading and writing leave the
// exception set out: on a connection it only means urgent data. A reset
// connection is readable, and recv then tells.
Ready SelectOnce(SOCKET socket, Want want, milliseconds wait) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval timeout = SelectTimeout(wait);
  // The first argument is ignored on Windows.
  const int rc =
      select(0, want == Want::kRead ? &ready : nullptr, want == Want::kRead ? nullptr : &ready,
             want == Want::kConnect ? &failed : nullptr, &timeout);
  if (rc == SOCKET_ERROR) return Ready::kError;
  if (rc == 0) return Ready::kNone;
  return want == Want::kConnect && FD_ISSET(socket, &failed) ? Ready::kFailed : Ready::kReady;
}

// Winsock counts lengths in int.
int ChunkSize(std::size_t size) { return size > 1 << 30 ? 1 << 30 : static_cast<int>(size); }

class WinTcpStream final : public remote::TcpStream {
 public:
  WinTcpStream(SOCKET socket, bool connected) : socket_(socket), connected_(connected) {}

  Connect WaitConnected(milliseconds wait) override {
    if (connected_) return Connect::kConnected;
    const Ready ready = SelectOnce(socket_.get(), Want::kConnect, wait);
    if (ready == Ready::kError) return Connect::kFailed;
    if (ready == Ready::kNone) return Connect::kPending;
    // Writable or failed: SO_ERROR tells how the attempt ended.
    int error = 0;
    int size = sizeof error;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
            0 ||
        error != 0 || ready == Ready::kFailed) {
      return Connect::kFailed;
    }
    connected_ = true;
    return Connect::kConnected;
  }

  bool SendAll(std::string_view bytes) override {
    // Windows has no SIGPIPE: a broken connection is just an error here.
    while (!bytes.empty()) {
      const int sent = send(socket_.get(), bytes.data(), ChunkSize(bytes.size()), 0);
      if (sent != SOCKET_ERROR) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
      if (SelectOnce(socket_.get(), Want::kWrite, kSendStallLimit) != Ready::kReady) return false;
    }
    return true;
  }

  Received Receive(milliseconds wait, std::span<char> buffer) override {
    const Ready ready = SelectOnce(socket_.get(), Want::kRead, wait);
    if (ready == Ready::kError) return {Read::kError, 0};
    if (ready == Ready::kNone) return {Read::kSilence, 0};
    const int got = recv(socket_.get(), buffer.data(), ChunkSize(buffer.size()), 0);
    if (got > 0) return {Read::kData, static_cast<std::size_t>(got)};
    if (got == 0) return {Read::kClosed, 0};
    if (WSAGetLastError() == WSAEWOULDBLOCK) return {Read::kSilence, 0};
    return {Read::kError, 0};
  }

 private:
  ScopedSocket socket_;
  bool connected_;
};

}  // namespace

WinTcpTransport::WinTcpTransport() { StartWinsock(); }

std::unique_ptr<remote::NameLookUp> WinTcpTransport::StartLookUp(const std::string& host) {
  return StartLookUpIPv4(host);
}

std::unique_ptr<remote::TcpStream> WinTcpTransport::StartConnect(std::uint32_t ipv4,
                                                                 std::uint16_t port) {
  // Not inherited: the game, started while a connection may still be open,
  // must not keep it alive.
  ScopedSocket owner(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (owner.get() == INVALID_SOCKET) return nullptr;
  u_long non_blocking = 1;
  if (ioctlsocket(owner.get(), FIONBIO, &non_blocking) != 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ipv4;
  const int rc = connect(owner.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool connected = rc == 0;
  // WSAEWOULDBLOCK is the usual answer of a non-blocking connect.
  if (!connected && WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
  return std::make_unique<WinTcpStream>(owner.release(), connected);
}

std::chrono::steady_clock::time_point WinTcpTransport::Now() {
  return std::chrono::steady_clock::now();
}

}  // namespace quenwick::host
