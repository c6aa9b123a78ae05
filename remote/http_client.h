#pragma once
// The launcher's HTTP client: one GET of the options text over HTTP/1.1 on
// TCP port 80, handling pending events through the event pump while it waits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "remote/event_pump.h"
#include "remote/http_failure.h"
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

class HttpClient {
 public:
  // Both must outlive the client.
  HttpClient(TcpTransport& transport, EventPump& event_pump);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Longest wait for further data, in milliseconds; 0 (or below) means no limit.
  std::int32_t read_timeout_ms = 0;

  // The body of a 2xx answer to a GET of `url`, as UTF-8 text (empty for 204).
  // Throws HttpError for any other outcome, and WaitAborted when the launcher
  // began to end during a wait. Blocks; handles events while it waits. A
  // kept-alive connection stays open until the next Get or the client's end.
  std::string Get(const std::string& url);

  // Whether the last answer left its connection open.
  bool HasOpenConnection() const { return connection_ != nullptr; }

 private:
  std::unique_ptr<TcpStream> Connect(const std::string& host);
  void HandleEvents();

  TcpTransport& transport_;
  EventPump& event_pump_;
  std::unique_ptr<TcpStream> connection_;
};

}  // namespace quenwick::remote
