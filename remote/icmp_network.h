#pragma once
// The narrow seam between the echo client and the system: name look-up, the
// process's echo identifier, one ICMP socket per probe and a monotonic clock.
// host/linux/posix_icmp.h is the real side; the tests drive a scripted one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/icmp_echo.h"
#include "remote/name_lookup.h"

namespace quenwick::remote {

// Every failure of the probe itself: look-up, socket, send, receive, and a
// received message that breaks the receive rules. (WaitAborted is not one.)
class IcmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system refuses this user every kind of ICMP socket (EPERM or EACCES for
// raw and datagram sockets alike): a lack of rights, not a network failure.
class IcmpRefused : public IcmpError {
 public:
  using IcmpError::IcmpError;
};

class IcmpSocket {
 public:
  virtual ~IcmpSocket() = default;  // closes the socket
  // Sends `request` to `address_be` (IPv4, network byte order). Throws IcmpError.
  virtual void Send(std::uint32_t address_be, std::span<const std::uint8_t> request) = 0;
  // Waits at most `max_wait` (0: just looks) for one message and returns it,
  // at most kEchoReceiveBufferSize bytes; nullopt when none came. Throws IcmpError.
  virtual std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds max_wait) = 0;
  // How the messages Receive returns are framed.
  virtual IcmpFraming Framing() const = 0;
};

class IcmpNetwork {
 public:
  virtual ~IcmpNetwork() = default;
  // Starts looking up one IPv4 address for `host` and returns at once; the
  // client waits on it within its echo wait.
  virtual std::unique_ptr<NameLookUp> StartLookUp(const std::string& host) = 0;
  // The echo identifier: the low 16 bits of the process identifier.
  virtual std::uint16_t Identifier() = 0;
  // Opens an ICMP socket whose requests leave with `identifier`, TTL kEchoTtl.
  // Throws IcmpRefused when no ICMP socket is allowed to us, IcmpError when
  // opening fails otherwise.
  virtual std::unique_ptr<IcmpSocket> Open(std::uint16_t identifier) = 0;
  // A monotonic clock; its low 32 bits of milliseconds are the request's time stamp.
  virtual std::chrono::milliseconds Now() = 0;
};

}  // namespace quenwick::remote
