#pragma once
// The launcher's HTTP client: one GET of the options text over HTTP/1.1 on
// TCP port 80, taken a step at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "remote/event_pump.h"
#include "remote/http_failure.h"
#include "remote/http_response.h"
#include "remote/http_transport.h"

namespace quenwick::remote {

// Everything Get refuses except an aborted wait (WaitAborted).
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure failure, const std::string& detail);
  HttpFailure failure() const { return failure_; }

 private:
  HttpFailure failure_;
};

inline constexpr std::uint16_t kHttpPort = 80;
// The connection attempt's limit while events are handled, and its slices.
inline constexpr std::chrono::milliseconds kConnectLimit{120000};
inline constexpr std::chrono::milliseconds kConnectSlice{125};
// Longest wait for data between two turns of handling events.
inline constexpr std::chrono::milliseconds kReadSlice{250};
// Events are handled after each block of body data of at most this size.
inline constexpr std::size_t kReadBlockBytes = 32768;

// How one GET ended: the answer's text, or why there is none.
struct HttpOutcome {
  std::optional<std::string> text;  // the body of a 2xx answer, as UTF-8 (empty for 204)
  HttpFailure failure = HttpFailure::kMalformed;  // when there is no text
  std::string detail;
};

// One GET in flight, taken a step at a time as EchoProbe is: each Step waits
// at most as long as it is told, once.
class HttpGet {
 public:
  // What the client's Start gives; `transport` must outlive it.
  HttpGet(TcpTransport& transport, const std::string& url, std::int32_t read_timeout_ms);
  HttpGet(HttpGet&&) = default;
  ~HttpGet();

  // Goes on with the GET, waiting at most `wait` for the network once (the
  // look-up, the connection or the answer). The outcome once the GET is
  // over; nothing more happens after that.
  std::optional<HttpOutcome> Step(std::chrono::milliseconds wait);
  // The last Step's wait passed with nothing, or took a block of the body:
  // where a blocking caller lets events run.
  bool Paused() const { return paused_; }
  // The last Step's wait passed with nothing.
  bool Idle() const { return idle_; }
  // After a 2xx answer that left its connection open: that connection.
  std::unique_ptr<TcpStream> TakeOpenConnection() { return std::move(kept_); }

 private:
  enum class Phase { kLookUp, kConnect, kAnswer, kOver };

  std::optional<HttpOutcome> LookUp(std::chrono::milliseconds wait);
  std::optional<HttpOutcome> Connect(std::chrono::milliseconds wait);
  std::optional<HttpOutcome> Read(std::chrono::milliseconds wait);
  HttpOutcome Fail(HttpFailure failure, const std::string& detail);

  TcpTransport* transport_;
  std::int32_t read_timeout_ms_;
  std::string host_;
  std::string target_;
  Phase phase_ = Phase::kLookUp;
  bool paused_ = false;
  bool idle_ = false;
  // The look-up counts as part of connecting: both within kConnectLimit.
  std::chrono::steady_clock::time_point connect_deadline_;
  std::chrono::steady_clock::time_point quiet_since_;
  std::unique_ptr<NameLookUp> look_up_;
  std::unique_ptr<TcpStream> stream_;
  std::unique_ptr<TcpStream> kept_;
  std::optional<HttpOutcome> refused_;  // an address that does not parse
  HttpResponseReader reader_;
};

class HttpClient {
 public:
  // Both must outlive the client. `event_pump` is what Get lets run between
  // the slices of its waits.
  HttpClient(TcpTransport& transport, EventPump& event_pump);
  // A client whose Get lets nothing run while it waits.
  explicit HttpClient(TcpTransport& transport);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Longest wait for further data, in milliseconds; 0 (or below) means no limit.
  std::int32_t read_timeout_ms = 0;

  // Starts a GET of `url`. The client's kept-alive connection, if any, goes.
  HttpGet Start(const std::string& url);

  // Start, then the whole GET, blocking, with the event pump between the
  // slices of its waits (125 ms while connecting, 250 ms without data) and
  // after each block of body data. The body of a 2xx answer as UTF-8 text;
  // throws HttpError for any other outcome, and WaitAborted when the event
  // pump began to end. A kept-alive connection stays open until the next Get
  // or the client's end. For tools and tests: the launcher steps its GET from
  // its event loop.
  std::string Get(const std::string& url);

  // Whether the last answer left its connection open.
  bool HasOpenConnection() const { return connection_ != nullptr; }

 private:
  TcpTransport& transport_;
  NoEventPump no_event_pump_;
  EventPump& event_pump_;
  std::unique_ptr<TcpStream> connection_;
};

}  // namespace quenwick::remote
