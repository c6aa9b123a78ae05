#include "remote/http_client.h"

#include <algorithm>
#include <array>
#include <optional>

#include "remote/http_request.h"
#include "remote/http_response.h"

namespace quenwick::remote {
namespace {

using std::chrono::milliseconds;

milliseconds Until(std::chrono::steady_clock::time_point deadline,
                   std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(deadline - now);
}

// The transport's clock as AwaitLookUp reads one.
milliseconds Since(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
}

}  // namespace

HttpError::HttpError(HttpFailure failure, const std::string& detail)
    : std::runtime_error(std::string(ToString(failure)) + (detail.empty() ? "" : ": " + detail)),
      failure_(failure) {}

HttpClient::HttpClient(TcpTransport& transport, EventPump& event_pump)
    : transport_(transport), event_pump_(event_pump) {}

HttpClient::~HttpClient() = default;

void HttpClient::HandleEvents() {
  event_pump_.HandlePendingEvents();
  if (event_pump_.Ending()) throw WaitAborted();
}

std::unique_ptr<TcpStream> HttpClient::Connect(const std::string& host) {
  // The look-up counts as part of connecting: both within kConnectLimit, while
  // events are handled, and a look-up still running then is dropped.
  const auto deadline = transport_.Now() + kConnectLimit;
  const std::unique_ptr<NameLookUp> look_up = transport_.StartLookUp(host);
  const LookUpResult found = AwaitLookUp(*look_up, event_pump_, Since(deadline), kConnectSlice,
                                         [this] { return Since(transport_.Now()); });
  if (!found.address) {
    throw HttpError(HttpFailure::kLookup,
                    found.ended ? host : host + ": no address within 120000 ms");
  }
  auto stream = transport_.StartConnect(*found.address, kHttpPort);
  if (!stream) throw HttpError(HttpFailure::kConnect, host);
  while (true) {
    milliseconds left = Until(deadline, transport_.Now());
    if (left <= milliseconds::zero()) {
      throw HttpError(HttpFailure::kConnect, "no connection within 120000 ms");
    }
    switch (stream->WaitConnected(std::min(left, kConnectSlice))) {
      case TcpStream::Connect::kConnected:
        return stream;
      case TcpStream::Connect::kFailed:
        throw HttpError(HttpFailure::kConnect, host);
      case TcpStream::Connect::kPending:
        HandleEvents();
        break;
    }
  }
}

std::string HttpClient::Get(const std::string& url) {
  // One request per connection: whatever the last answer left open goes now.
  connection_.reset();
  auto parsed = ParseHttpUrl(url);
  if (!parsed) throw HttpError(HttpFailure::kBadUrl, url);

  auto stream = Connect(parsed->host);
  if (!stream->SendAll(BuildGetRequest(parsed->host, parsed->target))) {
    throw HttpError(HttpFailure::kSend, parsed->host);
  }

  const std::optional<milliseconds> read_limit =
      read_timeout_ms > 0 ? std::optional<milliseconds>(read_timeout_ms) : std::nullopt;
  HttpResponseReader reader;
  std::array<char, kReadBlockBytes> block;
  auto quiet_since = transport_.Now();
  while (reader.progress() == HttpResponseReader::Progress::kNeedMore) {
    milliseconds slice = kReadSlice;
    if (read_limit) {
      milliseconds left = *read_limit - Until(transport_.Now(), quiet_since);
      if (left <= milliseconds::zero()) {
        throw HttpError(HttpFailure::kTimeout,
                        "no data for " + std::to_string(read_timeout_ms) + " ms");
      }
      slice = std::min(slice, left);
    }
    auto received = stream->Receive(slice, block);
    switch (received.status) {
      case TcpStream::Read::kData: {
        std::size_t body_before = reader.body_bytes();
        reader.Feed(std::string_view(block.data(), received.size));
        quiet_since = transport_.Now();
        if (reader.body_bytes() != body_before) HandleEvents();
        break;
      }
      case TcpStream::Read::kSilence:
        HandleEvents();
        break;
      case TcpStream::Read::kClosed:
        reader.FeedEnd();
        break;
      case TcpStream::Read::kError:
        // A reset may have dropped data already sent, even of a body that
        // would end with the connection: nothing received can be trusted whole.
        throw HttpError(HttpFailure::kClosed, "connection broken");
    }
  }
  if (reader.progress() == HttpResponseReader::Progress::kFailed) {
    throw HttpError(reader.failure(),
                    reader.status() ? "status " + std::to_string(reader.status()) : std::string());
  }
  if (reader.keep_alive()) connection_ = std::move(stream);
  return reader.text();
}

}  // namespace quenwick::remote
