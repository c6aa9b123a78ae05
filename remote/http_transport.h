#pragma once
// The narrow seam between the HTTP client and the network: a name look-up, one
// TCP connection with bounded waits, and a clock. host/linux/posix_tcp.* is the real
// side; the tests script an in-memory one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote/name_lookup.h"

namespace quenwick::remote {

class TcpStream {
 public:
  enum class Connect { kConnected, kPending, kFailed };
  enum class Read { kData, kSilence, kClosed, kError };
  struct Received {
    Read status = Read::kSilence;
    std::size_t size = 0;  // bytes written into the buffer when status is kData
  };

  virtual ~TcpStream() = default;  // closes the connection
  // Waits at most `wait` for the connection attempt to end.
  virtual Connect WaitConnected(std::chrono::milliseconds wait) = 0;
  // Sends every byte of `bytes`; false when the connection broke.
  virtual bool SendAll(std::string_view bytes) = 0;
  // Waits at most `wait` for data and reads what is there, up to buffer.size().
  // kSilence when nothing came in time; kClosed when the peer ended its side.
  virtual Received Receive(std::chrono::milliseconds wait, std::span<char> buffer) = 0;
};

class TcpTransport {
 public:
  virtual ~TcpTransport() = default;
  // Starts looking up one IPv4 address for `host`, the probe's way, and
  // returns at once; the client waits on it within its connection limit.
  virtual std::unique_ptr<NameLookUp> StartLookUp(const std::string& host) = 0;
  // Starts a connection attempt; finish it with WaitConnected. Null when no
  // socket could be made or the attempt failed at once.
  virtual std::unique_ptr<TcpStream> StartConnect(std::uint32_t ipv4, std::uint16_t port) = 0;
  // Monotonic time for the client's deadlines.
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

}  // namespace quenwick::remote
