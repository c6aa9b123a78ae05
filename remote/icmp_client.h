#pragma once
// The ICMP echo client the options probe uses: one echo request, then a wait
// for a matching message that hands pending events to the event pump. Where
// the system allows us no ICMP socket at all, a TCP connection to port 80
// stands in for the echo, within the same wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "remote/event_pump.h"
#include "remote/http_transport.h"
#include "remote/icmp_echo.h"
#include "remote/icmp_network.h"

namespace quenwick::remote {

enum class EchoStatus {
  kEcho,       // an echo message with our sequence number arrived
  kError,      // not produced by this client; failures are thrown instead
  kTimeOut,    // nothing matched within receive_timeout_ms
  kUnknown,    // not produced by this client
  kTimestamp,  // a timestamp message with our sequence number arrived: a failure for the probe
};

struct EchoReply {
  EchoStatus status = EchoStatus::kUnknown;
  std::uint16_t sequence = 0;       // the sequence number the request carried
  std::uint8_t type = 0;            // ICMP type of the matching message; 0 after a time-out
  std::uint8_t code = 0;            // ICMP code of the matching message; 0 after a time-out
  std::size_t bytes_received = 0;   // as read from the socket; 0 after a time-out
  std::uint32_t round_trip_ms = 0;  // from sending to the end of the wait, ms
};

class IcmpClient {
 public:
  // All must outlive the client. `fallback`, when given, carries the stand-in
  // connection when the network refuses us every ICMP socket (IcmpRefused).
  IcmpClient(IcmpNetwork& network, EventPump& event_pump, TcpTransport* fallback = nullptr);

  // The port the stand-in connection goes to: the options server's.
  static constexpr std::uint16_t kFallbackPort = 80;

  // Longest wait for a matching message, ms; 0 (or less) polls once.
  std::int32_t receive_timeout_ms = 3000;
  std::string host;
  // Called once at the end of every Ping that does not throw.
  std::function<void(const EchoReply&)> OnReply;

  static constexpr int kTtl = kEchoTtl;
  static constexpr std::size_t kPacketSize = kEchoPacketSize;

  // Looks host up, sends one echo request with `sequence` (0: the client's
  // own number) and waits, the look-up and the wait together within
  // receive_timeout_ms; after a normal end the number sent plus one is the
  // client's own. Returns after calling OnReply once; or throws IcmpError
  // (look-up, socket, send or a received message that breaks the rules) or
  // WaitAborted (the launcher began to end), both without calling OnReply.
  // Blocks; the event pump runs during the look-up and the wait.
  // On the stand-in connection a connection made is an echo (kEcho, type 0)
  // and anything else no answer (kTimeOut), at once when it is refused.
  void Ping(std::string_view buffer = {}, std::uint16_t sequence = 0);

  // The sequence number the next Ping(…, 0) sends.
  std::uint16_t SequenceNumber() const { return sequence_; }

 private:
  // The address of `host`, looked up while events are handled; throws
  // IcmpError when the look-up fails or `deadline` comes first.
  std::uint32_t LookUp(std::chrono::milliseconds deadline);
  // The stand-in probe: a connection attempt to `address`, until `deadline`.
  EchoReply ConnectInsteadOfEcho(std::uint32_t address, std::uint16_t sent_sequence,
                                 std::chrono::milliseconds deadline);

  IcmpNetwork& network_;
  EventPump& event_pump_;
  TcpTransport* fallback_;
  std::uint16_t sequence_ = kFirstEchoSequence;
};

}  // namespace quenwick::remote
