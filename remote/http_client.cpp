/*
 * Carries one GET from name look-up to decoded text as a chain of phases. Step dispatches on the
 * current phase, and a phase that succeeds calls the next one in the same Step, so a fast network
 * can go through several at once. Failures after construction go through Fail, which ends the GET;
 * the bytes of the answer are judged by the HttpResponseReader. HttpClient::Get is a blocking loop
 * over the same steps that runs the event pump wherever a step paused.
 */
#include "remote/http_client.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "remote/http_request.h"
#include "remote/http_response.h"

namespace quenwick::remote {
namespace {

using std::chrono::milliseconds;

// Rounds toward zero, so 0.4 ms left counts as 0 and Connect takes it as expired. Negative once
// `now` is past `deadline`.
milliseconds Until(std::chrono::steady_clock::time_point deadline,
                   std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(deadline - now);
}

}  // namespace

// A 404 reads "error status: status 404"; without a detail the colon goes too.
HttpError::HttpError(HttpFailure failure, const std::string& detail)
    : std::runtime_error(std::string(ToString(failure)) + (detail.empty() ? "" : ": " + detail)),
      failure_(failure) {}

HttpGet::HttpGet(TcpTransport& transport, const std::string& url, std::int32_t read_timeout_ms)
    : transport_(&transport), read_timeout_ms_(read_timeout_ms) {
  auto parsed = ParseHttpUrl(url);
  if (!parsed) {
    // Given by the first Step, as every other outcome.
    refused_ = HttpOutcome{std::nullopt, HttpFailure::kBadUrl, url};
    phase_ = Phase::kOver;
    return;
  }
  host_ = parsed->host;
  target_ = parsed->target;
  // Set before the look-up starts, so time spent resolving the name is taken from the time left to
  // connect.
  connect_deadline_ = transport.Now() + kConnectLimit;
  look_up_ = transport.StartLookUp(host_);
}

HttpGet::~HttpGet() = default;

std::optional<HttpOutcome> HttpGet::Step(milliseconds wait) {
  // Both flags speak of the latest Step alone, so they are cleared before any phase runs.
  paused_ = false;
  idle_ = false;
  switch (phase_) {
    case Phase::kLookUp:
      return LookUp(wait);
    case Phase::kConnect:
      return Connect(wait);
    case Phase::kAnswer:
      return Read(wait);
    case Phase::kOver:
      // Hands out the bad-address outcome once; the exchange leaves nullopt for later calls.
      return std::exchange(refused_, std::nullopt);
  }
  return std::nullopt;
}

// `wait` must not be negative, since std::clamp needs its bounds in order. With 5000 ms left and a
// `wait` of 250 it waits 125; past the deadline it polls with 0.
std::optional<HttpOutcome> HttpGet::LookUp(milliseconds wait) {
  // Looked at at least once, even past the deadline.
  // Connecting waits in slices of at most kConnectSlice.
  const LookUpResult found =
      look_up_->Wait(std::clamp(Until(connect_deadline_, transport_->Now()), milliseconds::zero(),
                                std::min(wait, kConnectSlice)));
  if (!found.ended) {
    if (transport_->Now() >= connect_deadline_) {
      return Fail(HttpFailure::kLookup, host_ + ": no address within 120000 ms");
    }
    paused_ = idle_ = true;
    return std::nullopt;
  }
  look_up_.reset();
  if (!found.address) return Fail(HttpFailure::kLookup, host_);
  stream_ = transport_->StartConnect(*found.address, kHttpPort);
  if (!stream_) return Fail(HttpFailure::kConnect, host_);
  phase_ = Phase::kConnect;
  return Connect(wait);
}

std::optional<HttpOutcome> HttpGet::Connect(milliseconds wait) {
  // The shortest bound wins: 40 ms left, a `wait` of 250 and the 125 ms slice give 40.
  const milliseconds left = Until(connect_deadline_, transport_->Now());
  if (left <= milliseconds::zero()) {
    return Fail(HttpFailure::kConnect, "no connection within 120000 ms");
  }
  switch (stream_->WaitConnected(std::min({left, wait, kConnectSlice}))) {
    case TcpStream::Connect::kConnected:
      break;
    case TcpStream::Connect::kFailed:
      return Fail(HttpFailure::kConnect, host_);
    case TcpStream::Connect::kPending:
      paused_ = idle_ = true;
      return std::nullopt;
  }
  if (!stream_->SendAll(BuildGetRequest(host_, target_))) return Fail(HttpFailure::kSend, host_);
  phase_ = Phase::kAnswer;
  // The read timeout counts from the sent request, so slow connecting does not use it up.
  quiet_since_ = transport_->Now();
  return Read(wait);
}

std::optional<HttpOutcome> HttpGet::Read(milliseconds wait) {
  if (read_timeout_ms_ > 0) {
    // Until is called with the arguments turned round to give the time since the last data. With a
    // timeout of 5000 and 4900 ms of silence, 100 are left and a `wait` of 250 is cut to that.
    const milliseconds left =
        milliseconds(read_timeout_ms_) - Until(transport_->Now(), quiet_since_);
    if (left <= milliseconds::zero()) {
      return Fail(HttpFailure::kTimeout, "no data for " + std::to_string(read_timeout_ms_) + " ms");
    }
    wait = std::min(wait, left);
  }
  std::array<char, kReadBlockBytes> block;
  const auto received = stream_->Receive(wait, block);
  switch (received.status) {
    case TcpStream::Read::kData: {
      const std::size_t body_before = reader_.body_bytes();
      reader_.Feed(std::string_view(block.data(), received.size));
      quiet_since_ = transport_->Now();
      // Header lines or chunk framing alone do not pause, so a blocking caller goes straight on to
      // the next Step.
      paused_ = reader_.body_bytes() != body_before;
      break;
    }
    case TcpStream::Read::kSilence:
      paused_ = idle_ = true;
      break;
    case TcpStream::Read::kClosed:
      // Whether a close completes the body or cuts it short depends on the reader's phase.
      reader_.FeedEnd();
      break;
    case TcpStream::Read::kError:
      // A reset may have dropped data already sent, even of a body that
      // would end with the connection: nothing received can be trusted whole.
      return Fail(HttpFailure::kClosed, "connection broken");
  }
  switch (reader_.progress()) {
    case HttpResponseReader::Progress::kNeedMore:
      return std::nullopt;
    case HttpResponseReader::Progress::kFailed:
      return Fail(reader_.failure(),
                  reader_.status() ? "status " + std::to_string(reader_.status()) : std::string());
    case HttpResponseReader::Progress::kDone:
      break;
  }
  phase_ = Phase::kOver;
  // Moved out before the reset below, which then finds stream_ empty; otherwise the reset drops
  // the connection.
  if (reader_.keep_alive()) kept_ = std::move(stream_);
  stream_.reset();
  return HttpOutcome{reader_.text(), HttpFailure::kMalformed, {}};
}

// Lets go of the look-up and the stream at once, not when the HttpGet is destroyed.
HttpOutcome HttpGet::Fail(HttpFailure failure, const std::string& detail) {
  phase_ = Phase::kOver;
  look_up_.reset();
  stream_.reset();
  return HttpOutcome{std::nullopt, failure, detail};
}

HttpClient::HttpClient(TcpTransport& transport, EventPump& event_pump)
    : transport_(transport), event_pump_(event_pump) {}

HttpClient::HttpClient(TcpTransport& transport)
    : transport_(transport), event_pump_(no_event_pump_) {}

HttpClient::~HttpClient() = default;

// The timeout is copied into the HttpGet, so changing read_timeout_ms later does not affect a GET
// under way.
HttpGet HttpClient::Start(const std::string& url) {
  // One request per connection: whatever the last answer left open goes now.
  connection_.reset();
  return HttpGet(transport_, url, read_timeout_ms);
}

std::string HttpClient::Get(const std::string& url) {
  HttpGet get = Start(url);
  while (true) {
    std::optional<HttpOutcome> outcome = get.Step(kReadSlice);
    if (outcome) {
      // Tests for a missing text, not an empty one: a 204 returns "".
      if (!outcome->text) throw HttpError(outcome->failure, outcome->detail);
      connection_ = get.TakeOpenConnection();
      return std::move(*outcome->text);
    }
    if (get.Paused()) {
      event_pump_.HandlePendingEvents();
      if (event_pump_.Ending()) throw WaitAborted();
    }
  }
}

}  // namespace quenwick::remote
