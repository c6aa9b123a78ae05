#include "host/linux/posix_icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "host/linux/scoped_fd.h"
#include "host/resolve.h"

namespace quenwick::host {
namespace {

using remote::IcmpError;
using std::chrono::milliseconds;

// steady_clock is CLOCK_MONOTONIC on Linux.
milliseconds MonotonicNow() {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

[[noreturn]] void ThrowErrno(std::string_view what, int error) {
  throw IcmpError(std::string(what) + ": " + std::strerror(error));
}

void SetTtl(int fd) {
  const int ttl = remote::kEchoTtl;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    ThrowErrno("setting IP_TTL on the ICMP socket", errno);
  }
}

class PosixIcmpSocket final : public remote::IcmpSocket {
 public:
  PosixIcmpSocket(ScopedFd fd, remote::IcmpFraming framing)
      : fd_(std::move(fd)), framing_(framing) {}

  void Send(std::uint32_t address_be, std::span<const std::uint8_t> request) override {
    // Port 0: ICMP has no ports; raw sockets ignore it, datagram ones require it.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address_be;
    const ssize_t sent = RetryOnEintr([&] {
      return ::sendto(fd_.get(), request.data(), request.size(), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    });
    if (sent < 0) ThrowErrno("sending the echo request", errno);
    if (static_cast<std::size_t>(sent) != request.size()) {
      throw IcmpError("the echo request went out incomplete");
    }
  }

  std::optional<std::vector<std::uint8_t>> Receive(milliseconds max_wait) override {
    // A signal must not stretch the slice, so EINTR waits out only what is left.
    const milliseconds until = MonotonicNow() + max_wait;
    for (;;) {
      const milliseconds left = std::max(until - MonotonicNow(), milliseconds(0));
      pollfd watch{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) ThrowErrno("waiting for ICMP messages", errno);
      if (ready == 0) return std::nullopt;
      break;
    }
    // Longer datagrams are cut to the buffer, as the receive rules expect.
    std::vector<std::uint8_t> buffer(remote::kEchoReceiveBufferSize);
    const ssize_t got =
        RetryOnEintr([&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (got < 0) {
      // The datagram poll saw may already be gone (a bad checksum dropped on
      // read); that is a slice without data, not an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      ThrowErrno("reading an ICMP message", errno);
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

  remote::IcmpFraming Framing() const override { return framing_; }

 private:
  ScopedFd fd_;
  remote::IcmpFraming framing_;
};

// An ICMP datagram ("ping") socket: the kernel puts the bound port into the
// echo identifier field as it stands in memory, i.e. in network order. Binding
// to the port whose memory bytes are our identifier least-significant byte
// first therefore makes the wire carry the identifier as the raw socket would.
// It delivers only echo replies to that identifier, without the IPv4 header.
// Null, with errno set, when the socket itself is refused.
std::unique_ptr<remote::IcmpSocket> OpenDatagram(std::uint16_t identifier) {
  ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd.get() < 0) return nullptr;
  SetTtl(fd.get());

  sockaddr_in local{};
  local.sin_family = AF_INET;
  const std::uint8_t port_bytes[2] = {static_cast<std::uint8_t>(identifier & 0xff),
                                      static_cast<std::uint8_t>(identifier >> 8)};
  std::memcpy(&local.sin_port, port_bytes, sizeof port_bytes);
  // Identifier 0 leaves the choice to the kernel; EADDRINUSE means another
  // ping socket of this network namespace holds our identifier, and we let the
  // kernel pick a free one rather than fail: replies are not matched by it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EADDRINUSE) ThrowErrno("binding the ICMP datagram socket", errno);
  }
  return std::make_unique<PosixIcmpSocket>(std::move(fd), remote::IcmpFraming::kIcmpOnly);
}

}  // namespace

std::unique_ptr<remote::NameLookUp> PosixIcmpNetwork::StartLookUp(const std::string& host) {
  return StartLookUpIPv4(host);
}

std::uint16_t PosixIcmpNetwork::Identifier() {
  return static_cast<std::uint16_t>(::getpid() & 0xffff);
}

std::unique_ptr<remote::IcmpSocket> PosixIcmpNetwork::Open(std::uint16_t identifier) {
  ScopedFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (raw.get() >= 0) {
    SetTtl(raw.get());
    return std::make_unique<PosixIcmpSocket>(std::move(raw), remote::IcmpFraming::kWithIpv4Header);
  }
  // EPERM: no CAP_NET_RAW (the usual case for a desktop user). EACCES is what
  // some security modules answer instead. Anything else is a real failure.
  const int raw_error = errno;
  if (raw_error != EPERM && raw_error != EACCES) ThrowErrno("opening a raw ICMP socket", raw_error);
  if (auto datagram = OpenDatagram(identifier)) return datagram;
  // The datagram socket is refused with EACCES when none of our groups is in
  // net.ipv4.ping_group_range ("1 0", the kernel's default, allows nobody).
  const int datagram_error = errno;
  const std::string reasons = std::string("opening a raw ICMP socket: ") +
                              std::strerror(raw_error) +
                              "; opening an ICMP datagram socket: " + std::strerror(datagram_error);
  if (datagram_error == EPERM || datagram_error == EACCES) throw remote::IcmpRefused(reasons);
  throw IcmpError(reasons);
}

milliseconds PosixIcmpNetwork::Now() { return MonotonicNow(); }

}  // namespace quenwick::host
