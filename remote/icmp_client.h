#pragma once
// The ICMP echo client the options probe uses: one echo request, then a wait
// for a matching message, taken a step at a time. Where
// the system allows us no ICMP socket at all, a TCP connection to port 80
// stands in for the echo, within the same wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// How one probe ended: a reply (an answer, or no answer within its wait), or
// the failure that kept it from being made.
struct EchoOutcome {
  std::optional<EchoReply> reply;
  std::string failure;   // why, when there is no reply
  bool refused = false;  // the failure is IcmpRefused: no ICMP socket for this user
};

// One probe in flight. It never waits of its own accord: each Step waits at
// most as long as it is told (0: just looks), so the launcher can take it on
// from its event loop a step at a time, and a tool can block on it.
class EchoProbe {
 public:
  // What the client's Start gives; the client must outlive its probes.
  EchoProbe(IcmpNetwork& network, TcpTransport* fallback, const std::string& host,
            std::int32_t wait_ms, std::uint16_t sequence, std::string_view buffer,
            std::uint16_t* next_sequence);
  EchoProbe(EchoProbe&&) = default;
  ~EchoProbe();

  // Goes on with the probe, waiting at most `wait` (and never past the
  // probe's own deadline) for the network once. The outcome once the probe is
  // over; nothing more happens after that.
  std::optional<EchoOutcome> Step(std::chrono::milliseconds wait);
  // The last Step's wait passed with nothing for the probe.
  bool Idle() const { return idle_; }

 private:
  enum class Phase { kLookUp, kEcho, kConnect, kOver };

  // The look-up ended with an address: opens the socket and sends, or starts
  // the stand-in connection.
  std::optional<EchoOutcome> Begin(std::uint32_t address, std::chrono::milliseconds wait);
  std::optional<EchoOutcome> Receive(std::chrono::milliseconds wait);
  std::optional<EchoOutcome> WaitConnected(std::chrono::milliseconds wait);
  EchoOutcome Fail(const std::string& why, bool refused = false);
  // The probe's normal end, with `reply` timed from `since`.
  EchoOutcome Reply(std::chrono::milliseconds since);

  IcmpNetwork* network_;
  TcpTransport* fallback_;
  std::string host_;
  std::int32_t wait_ms_;
  std::string buffer_;
  std::uint16_t* next_sequence_;
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds sent_at_{0};
  Phase phase_ = Phase::kLookUp;
  bool idle_ = false;
  EchoReply reply_;
  std::unique_ptr<NameLookUp> look_up_;
  std::unique_ptr<IcmpSocket> socket_;
  std::unique_ptr<TcpStream> stream_;
};

class IcmpClient {
 public:
  // All must outlive the client. `fallback`, when given, carries the stand-in
  // connection when the network refuses us every ICMP socket (IcmpRefused).
  // `event_pump` is what Ping lets run between the slices of its wait.
  IcmpClient(IcmpNetwork& network, EventPump& event_pump, TcpTransport* fallback = nullptr);
  // A client whose Ping lets nothing run while it waits.
  explicit IcmpClient(IcmpNetwork& network, TcpTransport* fallback = nullptr);

  // The port the stand-in connection goes to: the options server's.
  static constexpr std::uint16_t kFallbackPort = 80;

  // Longest wait for a matching message, ms; 0 (or less) polls once.
  std::int32_t receive_timeout_ms = 3000;
  std::string host;

  static constexpr int kTtl = kEchoTtl;
  static constexpr std::size_t kPacketSize = kEchoPacketSize;

  // Starts a probe of host: looks it up, sends one echo request with
  // `sequence` (0: the client's own number) and waits, the look-up and the
  // wait together within receive_timeout_ms; after a normal end the number
  // sent plus one is the client's own. On the stand-in connection a
  // connection made is an echo (kEcho, type 0) and anything else no answer
  // (kTimeOut), at once when it is refused.
  EchoProbe Start(std::string_view buffer = {}, std::uint16_t sequence = 0);

  // Start, then the whole wait, blocking, in slices of at most 250 ms with
  // the event pump between those in which nothing came. The reply; or throws
  // IcmpError (look-up, socket, send or a received message that breaks the
  // rules) or WaitAborted (the event pump began to end). For tools and tests:
  // the launcher steps its probes from its event loop.
  EchoReply Ping(std::string_view buffer = {}, std::uint16_t sequence = 0);

  // The sequence number the next Start(…, 0) sends.
  std::uint16_t SequenceNumber() const { return sequence_; }

 private:
  IcmpNetwork& network_;
  NoEventPump no_event_pump_;
  EventPump& event_pump_;
  TcpTransport* fallback_;
  std::uint16_t sequence_ = kFirstEchoSequence;
};

}  // namespace quenwick::remote
