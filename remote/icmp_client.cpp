#include "remote/icmp_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace quenwick::remote {
namespace {

using std::chrono::milliseconds;

// The event pump's idle time-out: pending events are handled after every
// slice this long (or shorter, at the end of the wait) in which nothing arrived.
constexpr milliseconds kIdleSlice{250};

}  // namespace

IcmpClient::IcmpClient(IcmpNetwork& network, EventPump& event_pump, TcpTransport* fallback)
    : network_(network), event_pump_(event_pump), fallback_(fallback) {}

void IcmpClient::Ping(std::string_view buffer, std::uint16_t sequence) {
  const std::uint16_t sent_sequence = sequence != 0 ? sequence : sequence_;
  // One wait for the whole probe: the look-up, then the echo or the stand-in
  // connection in what is left of it.
  const milliseconds deadline =
      network_.Now() + milliseconds(std::max<std::int32_t>(receive_timeout_ms, 0));
  const std::uint32_t address = LookUp(deadline);
  const std::uint16_t identifier = network_.Identifier();

  std::unique_ptr<IcmpSocket> socket;
  try {
    socket = network_.Open(identifier);
  } catch (const IcmpRefused&) {
    // Without ICMP rights the echo would never go out, and a live server
    // would look dead: ask its port 80 instead.
    if (fallback_ == nullptr) throw;
    const EchoReply reply = ConnectInsteadOfEcho(address, sent_sequence, deadline);
    if (OnReply) OnReply(reply);
    sequence_ = static_cast<std::uint16_t>(sent_sequence + 1);
    return;
  }
  const milliseconds sent_at = network_.Now();
  const EchoRequest request = BuildEchoRequest(identifier, sent_sequence,
                                               static_cast<std::uint32_t>(sent_at.count()), buffer);
  socket->Send(address, request);

  // The deadline is fixed once: messages we skip must not stretch the wait.
  EchoReply reply;
  reply.status = EchoStatus::kTimeOut;
  reply.sequence = sent_sequence;
  bool matched = false;
  while (!matched) {
    const milliseconds slice = std::clamp(deadline - network_.Now(), milliseconds(0), kIdleSlice);
    const auto message = socket->Receive(slice);
    if (!message) {
      event_pump_.HandlePendingEvents();
      if (event_pump_.Ending()) throw WaitAborted();
    } else {
      const ClassifiedIcmp classified =
          ClassifyIcmpMessage(*message, sent_sequence, socket->Framing());
      switch (classified.verdict) {
        case IcmpVerdict::kEcho:
        case IcmpVerdict::kTimestamp:
          matched = true;
          reply.status =
              classified.verdict == IcmpVerdict::kEcho ? EchoStatus::kEcho : EchoStatus::kTimestamp;
          reply.type = classified.type;
          reply.code = classified.code;
          reply.bytes_received = message->size();
          break;
        case IcmpVerdict::kSkip:
          break;
        case IcmpVerdict::kTooShort:
        case IcmpVerdict::kUnexpectedType:
          throw IcmpError(ToString(classified.verdict));
      }
    }
    if (network_.Now() >= deadline) break;
  }
  reply.round_trip_ms = static_cast<std::uint32_t>((network_.Now() - sent_at).count());
  socket.reset();

  if (OnReply) OnReply(reply);
  sequence_ = static_cast<std::uint16_t>(sent_sequence + 1);
}

std::uint32_t IcmpClient::LookUp(milliseconds deadline) {
  // Dropped unanswered when the wait ends: a resolver that does not answer
  // within the echo wait fails the probe, as a host that does not answer.
  const std::unique_ptr<NameLookUp> look_up = network_.StartLookUp(host);
  const LookUpResult result =
      AwaitLookUp(*look_up, event_pump_, deadline, kIdleSlice, [this] { return network_.Now(); });
  if (result.address) return *result.address;
  if (!result.ended) {
    throw IcmpError("no address for \"" + host + "\" within " + std::to_string(receive_timeout_ms) +
                    " ms");
  }
  throw IcmpError(result.error);
}

EchoReply IcmpClient::ConnectInsteadOfEcho(std::uint32_t address, std::uint16_t sent_sequence,
                                           milliseconds deadline) {
  const milliseconds started_at = network_.Now();
  EchoReply reply;
  reply.status = EchoStatus::kTimeOut;
  reply.sequence = sent_sequence;
  // Null when the attempt failed at once (no socket, no route): no answer.
  std::unique_ptr<TcpStream> stream = fallback_->StartConnect(address, kFallbackPort);
  while (stream != nullptr) {
    const milliseconds slice = std::clamp(deadline - network_.Now(), milliseconds(0), kIdleSlice);
    const TcpStream::Connect state = stream->WaitConnected(slice);
    if (state == TcpStream::Connect::kConnected) {
      reply.status = EchoStatus::kEcho;
      break;
    }
    // Refused or reset: the host is there, but it is not an options server.
    if (state == TcpStream::Connect::kFailed) break;
    event_pump_.HandlePendingEvents();
    if (event_pump_.Ending()) throw WaitAborted();
    if (network_.Now() >= deadline) break;
  }
  // Closed before the caller hears of it, as the echo socket is.
  stream.reset();
  reply.round_trip_ms = static_cast<std::uint32_t>((network_.Now() - started_at).count());
  return reply;
}

}  // namespace quenwick::remote
