/*
 * Stands in for the network under the HTTP client: server script, name look-up and connection run
 * in memory on one virtual clock, `now`, so long timeouts need no sleeping. A FakeStream works on
 * its FakeNetwork by reference, taking steps from the shared script and recording there what the
 * client asked for. The network must therefore outlive its streams.
 */
#pragma once
// An in-memory network for the HTTP client: a scripted server behind one
// connection and a clock that moves only while the client waits.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/event_pump.h"
#include "remote/http_transport.h"
#include "tests/scripted_lookup.h"

namespace quenwick::remote::testing {

using std::chrono::milliseconds;

// What the server does next, in order, once the request is in.
struct ServerStep {
  // `bytes` and `length` hold what is left of the step: Receive shortens them in place.
  enum Kind { kSend, kSilence, kClose, kReset } kind = kSend;
  std::string bytes;      // kSend
  milliseconds length{};  // kSilence
};
inline ServerStep Send(std::string bytes) { return {ServerStep::kSend, std::move(bytes), {}}; }
inline ServerStep Silence(milliseconds length) { return {ServerStep::kSilence, {}, length}; }
inline ServerStep Close() { return {ServerStep::kClose, {}, {}}; }
inline ServerStep Reset() { return {ServerStep::kReset, {}, {}}; }

inline milliseconds Since(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<milliseconds>(at.time_since_epoch());
}

struct FakeNetwork final : TcpTransport {
  std::map<std::string, std::uint32_t> hosts{{"opts.example", 0x0100007f}};
  int connect_pending_slices = 0;  // slices before the attempt succeeds; -1: never
  bool connect_refused = false;
  std::deque<ServerStep> script;                               // after the script: silence for ever
  std::optional<milliseconds> lookup_takes = milliseconds(0);  // nullopt: never ends

  std::chrono::steady_clock::time_point now{};
  int connects = 0;
  int open_streams = 0;
  std::uint16_t port = 0;
  std::string received;  // what the server got
  std::vector<milliseconds> connect_waits;
  std::vector<milliseconds> lookup_waits;
  std::vector<milliseconds> read_waits;
  std::vector<std::size_t> read_sizes;  // buffer sizes offered to Receive

  std::unique_ptr<NameLookUp> StartLookUp(const std::string& host) override {
    LookUpResult result;
    if (auto found = hosts.find(host); found != hosts.end()) {
      result.address = found->second;
    } else {
      result.error = "unknown host " + host;
    }
    // Fixed when the look-up starts: with now at 300 ms and lookup_takes at 200 ms it is 500 ms,
    // for known and unknown hosts alike.
    std::optional<milliseconds> ends_at;
    if (lookup_takes) ends_at = Since(now) + *lookup_takes;
    return std::make_unique<quenwick::testing::ScriptedLookUp>(
        [this] { return Since(now); }, [this](milliseconds wait) { now += wait; }, ends_at, result,
        &lookup_waits);
  }

  std::unique_ptr<TcpStream> StartConnect(std::uint32_t, std::uint16_t to_port) override;

  std::chrono::steady_clock::time_point Now() override { return now; }
};

class FakeStream final : public TcpStream {
 public:
  // pending_ is a copy, so each new connection counts its slices afresh.
  explicit FakeStream(FakeNetwork& net) : net_(net), pending_(net.connect_pending_slices) {
    ++net_.open_streams;
  }
  ~FakeStream() override { --net_.open_streams; }

  // With two pending slices and waits of 250 ms, the first two calls return kPending and move the
  // clock by 500 ms; the third connects and takes no time. A pending_ of -1 is not counted down,
  // so it never reaches zero.
  Connect WaitConnected(milliseconds wait) override {
    net_.connect_waits.push_back(wait);
    if (net_.connect_refused) return Connect::kFailed;
    if (pending_ == 0) return Connect::kConnected;
    net_.now += wait;
    if (pending_ > 0) --pending_;
    return Connect::kPending;
  }

  bool SendAll(std::string_view bytes) override {
    net_.received.append(bytes);
    return true;
  }

  Received Receive(milliseconds wait, std::span<char> buffer) override {
    net_.read_waits.push_back(wait);
    net_.read_sizes.push_back(buffer.size());
    auto& script = net_.script;
    if (script.empty()) {
      net_.now += wait;
      return {Read::kSilence, 0};
    }
    ServerStep& step = script.front();
    switch (step.kind) {
      case ServerStep::kSend: {
        // A step larger than the buffer is spread over several reads: 10 bytes into a buffer of 4
        // arrive as 4, 4 and 2.
        std::size_t size = std::min(buffer.size(), step.bytes.size());
        std::memcpy(buffer.data(), step.bytes.data(), size);
        step.bytes.erase(0, size);
        if (step.bytes.empty()) script.pop_front();
        return {Read::kData, size};
      }
      case ServerStep::kSilence: {
        // A silence of 600 ms read with waits of 250 ms passes as 250, 250 and 100; the read after
        // that gets the next step.
        milliseconds passed = std::min(wait, step.length);
        net_.now += passed;
        step.length -= passed;
        if (step.length == milliseconds::zero()) script.pop_front();
        return {Read::kSilence, 0};
      }
      // Close and reset stay at the front of the script, so later reads get them again, even on a
      // new connection.
      case ServerStep::kClose:
        return {Read::kClosed, 0};
      case ServerStep::kReset:
        return {Read::kError, 0};
    }
    return {Read::kError, 0};
  }

 private:
  FakeNetwork& net_;
  int pending_;
};

// Defined down here because it needs FakeStream complete. The address is ignored; only the port
// and the number of attempts are recorded.
inline std::unique_ptr<TcpStream> FakeNetwork::StartConnect(std::uint32_t, std::uint16_t to_port) {
  ++connects;
  port = to_port;
  return std::make_unique<FakeStream>(*this);
}

// Counts the turns of event handling; the launcher begins to end after
// `end_after` of them (never when negative).
struct CountingEventPump final : EventPump {
  int calls = 0;
  int end_after = -1;
  void HandlePendingEvents() override { ++calls; }
  // An end_after of 3 makes this true once HandlePendingEvents has run three times; 0 makes it
  // true from the start.
  bool Ending() override { return end_after >= 0 && calls >= end_after; }
};

}  // namespace quenwick::remote::testing
