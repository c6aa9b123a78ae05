#include "remote/icmp_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace quenwick::remote {
namespace {

using std::chrono::milliseconds;

// Ping's slice: the event pump runs after every slice this long (or shorter,
// at the end of the wait) in which nothing arrived.
constexpr milliseconds kIdleSlice{250};

}  // namespace

EchoProbe::EchoProbe(IcmpNetwork& network, TcpTransport* fallback, const std::string& host,
                     std::int32_t wait_ms, std::uint16_t sequence, std::string_view buffer,
                     std::uint16_t* next_sequence)
    : network_(&network),
      fallback_(fallback),
      host_(host),
      wait_ms_(wait_ms),
      buffer_(buffer),
      next_sequence_(next_sequence),
      // One wait for the whole probe, fixed once: the look-up, then the echo
      // or the stand-in connection in what is left of it. Messages we skip
      // must not stretch it.
      deadline_(network.Now() + milliseconds(std::max<std::int32_t>(wait_ms, 0))) {
  reply_.status = EchoStatus::kTimeOut;
  reply_.sequence = sequence;
  // Dropped unanswered when the wait ends: a resolver that does not answer
  // within the echo wait fails the probe, as a host that does not answer.
  look_up_ = network.StartLookUp(host);
}

EchoProbe::~EchoProbe() = default;

std::optional<EchoOutcome> EchoProbe::Step(milliseconds wait) {
  idle_ = false;
  const auto bounded = [&] {
    return std::clamp(deadline_ - network_->Now(), milliseconds(0), wait);
  };
  switch (phase_) {
    case Phase::kLookUp: {
      // Looked at at least once, even past the deadline.
      const LookUpResult result = look_up_->Wait(bounded());
      if (result.ended) {
        look_up_.reset();
        if (!result.address) return Fail(result.error);
        // The wait for the answer follows at once, as in one wait.
        return Begin(*result.address, wait);
      }
      if (network_->Now() >= deadline_) {
        return Fail("no address for \"" + host_ + "\" within " + std::to_string(wait_ms_) + " ms");
      }
      idle_ = true;
      return std::nullopt;
    }
    case Phase::kEcho:
      return Receive(bounded());
    case Phase::kConnect:
      return WaitConnected(bounded());
    case Phase::kOver:
      break;
  }
  return std::nullopt;
}

std::optional<EchoOutcome> EchoProbe::Begin(std::uint32_t address, milliseconds wait) {
  const auto bounded = [&] {
    return std::clamp(deadline_ - network_->Now(), milliseconds(0), wait);
  };
  const std::uint16_t identifier = network_->Identifier();
  try {
    socket_ = network_->Open(identifier);
  } catch (const IcmpRefused& refused) {
    // Without ICMP rights the echo would never go out, and a live server
    // would look dead: ask its port 80 instead.
    if (fallback_ == nullptr) return Fail(refused.what(), true);
    sent_at_ = network_->Now();
    // Null when the attempt failed at once (no socket, no route): no answer.
    stream_ = fallback_->StartConnect(address, IcmpClient::kFallbackPort);
    if (stream_ == nullptr) return Reply(sent_at_);
    phase_ = Phase::kConnect;
    return WaitConnected(bounded());
  } catch (const IcmpError& error) {
    return Fail(error.what());
  }
  sent_at_ = network_->Now();
  const EchoRequest request = BuildEchoRequest(
      identifier, reply_.sequence, static_cast<std::uint32_t>(sent_at_.count()), buffer_);
  try {
    socket_->Send(address, request);
  } catch (const IcmpError& error) {
    return Fail(error.what());
  }
  phase_ = Phase::kEcho;
  return Receive(bounded());
}

std::optional<EchoOutcome> EchoProbe::Receive(milliseconds wait) {
  std::optional<std::vector<std::uint8_t>> message;
  try {
    message = socket_->Receive(wait);
  } catch (const IcmpError& error) {
    return Fail(error.what());
  }
  if (!message) {
    idle_ = true;
  } else {
    const ClassifiedIcmp classified =
        ClassifyIcmpMessage(*message, reply_.sequence, socket_->Framing());
    switch (classified.verdict) {
      case IcmpVerdict::kEcho:
      case IcmpVerdict::kTimestamp:
        reply_.status =
            classified.verdict == IcmpVerdict::kEcho ? EchoStatus::kEcho : EchoStatus::kTimestamp;
        reply_.type = classified.type;
        reply_.code = classified.code;
        reply_.bytes_received = message->size();
        return Reply(sent_at_);
      case IcmpVerdict::kSkip:
        break;
      case IcmpVerdict::kTooShort:
      case IcmpVerdict::kUnexpectedType:
        return Fail(ToString(classified.verdict));
    }
  }
  if (network_->Now() >= deadline_) return Reply(sent_at_);
  return std::nullopt;
}

std::optional<EchoOutcome> EchoProbe::WaitConnected(milliseconds wait) {
  switch (stream_->WaitConnected(wait)) {
    case TcpStream::Connect::kConnected:
      reply_.status = EchoStatus::kEcho;
      return Reply(sent_at_);
    case TcpStream::Connect::kFailed:
      // Refused or reset: the host is there, but it is not an options server.
      return Reply(sent_at_);
    case TcpStream::Connect::kPending:
      break;
  }
  idle_ = true;
  if (network_->Now() >= deadline_) return Reply(sent_at_);
  return std::nullopt;
}

EchoOutcome EchoProbe::Fail(const std::string& why, bool refused) {
  phase_ = Phase::kOver;
  look_up_.reset();
  socket_.reset();
  stream_.reset();
  return EchoOutcome{std::nullopt, why, refused};
}

EchoOutcome EchoProbe::Reply(milliseconds since) {
  phase_ = Phase::kOver;
  reply_.round_trip_ms = static_cast<std::uint32_t>((network_->Now() - since).count());
  // Closed before the caller hears of it.
  socket_.reset();
  stream_.reset();
  *next_sequence_ = static_cast<std::uint16_t>(reply_.sequence + 1);
  return EchoOutcome{reply_, {}, false};
}

IcmpClient::IcmpClient(IcmpNetwork& network, EventPump& event_pump, TcpTransport* fallback)
    : network_(network), event_pump_(event_pump), fallback_(fallback) {}

IcmpClient::IcmpClient(IcmpNetwork& network, TcpTransport* fallback)
    : network_(network), event_pump_(no_event_pump_), fallback_(fallback) {}

EchoProbe IcmpClient::Start(std::string_view buffer, std::uint16_t sequence) {
  return EchoProbe(network_, fallback_, host, receive_timeout_ms,
                   sequence != 0 ? sequence : sequence_, buffer, &sequence_);
}

EchoReply IcmpClient::Ping(std::string_view buffer, std::uint16_t sequence) {
  EchoProbe probe = Start(buffer, sequence);
  while (true) {
    std::optional<EchoOutcome> outcome = probe.Step(kIdleSlice);
    if (outcome) {
      if (outcome->reply) return *outcome->reply;
      if (outcome->refused) throw IcmpRefused(outcome->failure);
      throw IcmpError(outcome->failure);
    }
    if (probe.Idle()) {
      event_pump_.HandlePendingEvents();
      if (event_pump_.Ending()) throw WaitAborted();
    }
  }
}

}  // namespace quenwick::remote
