#include "remote/icmp_client.h"

#include <algorithm>
#include <chrono>

namespace quenwick::remote {
namespace {

using std::chrono::milliseconds;

// The anti-freeze's idle time-out: pending events are handled after every
// slice this long (or shorter, at the end of the wait) in which nothing arrived.
constexpr milliseconds kIdleSlice{250};

}  // namespace

IcmpClient::IcmpClient(IcmpNetwork& network, AntiFreeze& anti_freeze, TcpTransport* fallback)
    : network_(network), anti_freeze_(anti_freeze), fallback_(fallback) {}

void IcmpClient::Ping(std::string_view buffer, std::uint16_t sequence) {
  const std::uint16_t sent_sequence = sequence != 0 ? sequence : sequence_;
  const std::uint32_t address = network_.Resolve(Host);
  const std::uint16_t identifier = network_.Identifier();

  std::unique_ptr<IcmpSocket> socket;
  try {
    socket = network_.Open(identifier);
  } catch (const IcmpRefused&) {
    // Without ICMP rights the echo would never go out, and a live server
    // would look dead: ask its port 80 instead.
    if (fallback_ == nullptr) throw;
    const TReplyStatus status = ConnectInsteadOfEcho(address, sent_sequence);
    if (OnReply) OnReply(status);
    sequence_ = static_cast<std::uint16_t>(sent_sequence + 1);
    return;
  }
  const milliseconds sent_at = network_.Now();
  const EchoRequest request = BuildEchoRequest(identifier, sent_sequence,
                                               static_cast<std::uint32_t>(sent_at.count()), buffer);
  socket->Send(address, request);

  // The deadline is fixed once: messages we skip must not stretch the wait.
  const milliseconds deadline =
      network_.Now() + milliseconds(std::max<std::int32_t>(ReceiveTimeout, 0));
  TReplyStatus status;
  status.ReplyStatusType = ReplyStatusTypes::rsTimeOut;
  status.SequenceId = sent_sequence;
  bool matched = false;
  while (!matched) {
    const milliseconds slice = std::clamp(deadline - network_.Now(), milliseconds(0), kIdleSlice);
    const auto message = socket->Receive(slice);
    if (!message) {
      anti_freeze_.ProcessMessages();
      if (anti_freeze_.Ending()) throw WaitAborted();
    } else {
      const ClassifiedIcmp classified =
          ClassifyIcmpMessage(*message, sent_sequence, socket->Framing());
      switch (classified.verdict) {
        case IcmpVerdict::kEcho:
        case IcmpVerdict::kTimestamp:
          matched = true;
          status.ReplyStatusType = classified.verdict == IcmpVerdict::kEcho
                                       ? ReplyStatusTypes::rsEcho
                                       : ReplyStatusTypes::rsTimestamp;
          status.MsgType = classified.type;
          status.MsgCode = classified.code;
          status.BytesReceived = message->size();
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
  status.MsRoundTripTime = static_cast<std::uint32_t>((network_.Now() - sent_at).count());
  socket.reset();

  if (OnReply) OnReply(status);
  sequence_ = static_cast<std::uint16_t>(sent_sequence + 1);
}

TReplyStatus IcmpClient::ConnectInsteadOfEcho(std::uint32_t address, std::uint16_t sent_sequence) {
  const milliseconds started_at = network_.Now();
  const milliseconds deadline =
      started_at + milliseconds(std::max<std::int32_t>(ReceiveTimeout, 0));
  TReplyStatus status;
  status.ReplyStatusType = ReplyStatusTypes::rsTimeOut;
  status.SequenceId = sent_sequence;
  // Null when the attempt failed at once (no socket, no route): no answer.
  std::unique_ptr<TcpStream> stream = fallback_->StartConnect(address, kFallbackPort);
  while (stream != nullptr) {
    const milliseconds slice = std::clamp(deadline - network_.Now(), milliseconds(0), kIdleSlice);
    const TcpStream::Connect state = stream->WaitConnected(slice);
    if (state == TcpStream::Connect::kConnected) {
      status.ReplyStatusType = ReplyStatusTypes::rsEcho;
      break;
    }
    // Refused or reset: the host is there, but it is not an options server.
    if (state == TcpStream::Connect::kFailed) break;
    anti_freeze_.ProcessMessages();
    if (anti_freeze_.Ending()) throw WaitAborted();
    if (network_.Now() >= deadline) break;
  }
  // Closed before the caller hears of it, as the echo socket is.
  stream.reset();
  status.MsRoundTripTime = static_cast<std::uint32_t>((network_.Now() - started_at).count());
  return status;
}

}  // namespace quenwick::remote
