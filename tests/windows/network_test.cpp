// The Winsock transport and the ICMP helper API against loopback, under
// Windows or Wine.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/resolve.h"
#include "host/windows/win_icmp.h"
#include "host/windows/win_tcp.h"
#include "remote/event_pump.h"
#include "remote/http_client.h"
#include "remote/icmp_client.h"
#include "remote/icmp_echo.h"

namespace quenwick::host {
namespace {

using namespace std::chrono_literals;
using remote::TcpStream;
using Clock = std::chrono::steady_clock;

std::uint32_t Loopback() { return *ParseDottedQuad("127.0.0.1"); }

// A listening socket on 127.0.0.1 and one peer served on a thread.
class LoopbackPeer {
 public:
  using Serve = std::function<void(SOCKET peer, const std::atomic<bool>& stop)>;

  // Port 0: any free one on 127.0.0.1. kHttpPort, which the HTTP client
  // always uses: on the first 127.0.0.x where it is free.
  explicit LoopbackPeer(std::uint16_t port = 0) {
    WinTcpTransport starts_winsock;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = Loopback();
    int bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    for (int i = 0; port != 0 && bound != 0 && i < 250; ++i) {
      host_ = "127.0.0." + std::to_string(2 + (GetCurrentProcessId() + i) % 250);
      address.sin_addr.s_addr = *ParseDottedQuad(host_);
      bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || listen(listener_, 4) != 0) {
      closesocket(listener_);
      listener_ = INVALID_SOCKET;
      return;
    }
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  ~LoopbackPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }

  bool ok() const { return listener_ != INVALID_SOCKET; }
  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }

  void Start(Serve serve) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      const SOCKET peer = accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      serve(peer, stop_);
      closesocket(peer);
    });
  }

  static void HoldUntil(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(10ms);
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::string host_ = "LOCALHOST";
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<TcpStream> Connected(WinTcpTransport& transport, std::uint16_t port) {
  auto stream = transport.StartConnect(Loopback(), port);
  if (stream == nullptr) return nullptr;
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    switch (stream->WaitConnected(100ms)) {
      case TcpStream::Connect::kConnected:
        return stream;
      case TcpStream::Connect::kFailed:
        return nullptr;
      case TcpStream::Connect::kPending:
        break;
    }
  }
  return nullptr;
}

TEST(WinTcp, RefusedConnectionFails) {
  WinTcpTransport transport;
  std::uint16_t closed_port = 0;
  {
    LoopbackPeer gone;  // bound, then closed: nobody listens there now
    ASSERT_TRUE(gone.ok());
    closed_port = gone.port();
  }
  // Either at once (null) or through WaitConnected; Windows takes about two
  // seconds of SYN retries to give up on loopback, Wine none.
  EXPECT_EQ(Connected(transport, closed_port), nullptr);
}

TEST(WinTcp, ReadsWhatThePeerDoes) {
  using Read = TcpStream::Read;
  struct Row {
    const char* name;
    LoopbackPeer::Serve serve;
    std::vector<Read> reads;  // one Receive of 200 ms each
  };
  const Row rows[] = {
      {"answers then closes",
       [](SOCKET peer, const std::atomic<bool>&) { send(peer, "hello", 5, 0); },
       {Read::kData, Read::kClosed}},
      {"stays silent",
       [](SOCKET, const std::atomic<bool>& stop) { LoopbackPeer::HoldUntil(stop); },
       {Read::kSilence, Read::kSilence}},
      {"closes at once", [](SOCKET, const std::atomic<bool>&) {}, {Read::kClosed}},
  };
  WinTcpTransport transport;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.Start(row.serve);
    auto stream = Connected(transport, peer.port());
    ASSERT_NE(stream, nullptr);
    char buffer[64];
    for (const Read expected : row.reads) {
      const auto started = Clock::now();
      const auto got = stream->Receive(200ms, buffer);
      const auto took = Clock::now() - started;
      EXPECT_EQ(got.status, expected);
      if (got.status == Read::kData) {
        EXPECT_EQ(std::string(buffer, got.size), "hello");
      }
      // Silence waits out the wait, and no more; the rest do not wait for it.
      if (expected == Read::kSilence) {
        EXPECT_GE(took, 150ms);
      }
      EXPECT_LT(took, 2s);
    }
  }
}

TEST(WinTcp, SendsEveryByte) {
  // Far beyond the socket buffers: SendAll has to wait for the peer to drain.
  const std::string bytes(8 << 20, 'x');
  std::atomic<std::size_t> received{0};
  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Start([&](SOCKET socket, const std::atomic<bool>&) {
    char buffer[65536];
    int got;
    while ((got = recv(socket, buffer, sizeof buffer, 0)) > 0) received += std::size_t(got);
  });
  WinTcpTransport transport;
  auto stream = Connected(transport, peer.port());
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->SendAll(bytes));
  stream.reset();  // closes, so the peer's recv ends
  const auto until = Clock::now() + 5s;
  while (received < bytes.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received, bytes.size());
}

TEST(WinTcp, HttpClientGetsTheBody) {
  LoopbackPeer peer(remote::kHttpPort);
  if (!peer.ok()) GTEST_SKIP() << "port 80 is taken on every 127.0.0.x, or not allowed";
  peer.Start([](SOCKET socket, const std::atomic<bool>&) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, std::size_t(got));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n"
        "Content-Length: 5\r\nConnection: close\r\n\r\n\xEF\xF0\xE8\xE2\xE5";
    send(socket, answer.data(), int(answer.size()), 0);
  });
  WinTcpTransport transport;
  remote::NoEventPump event_pump;
  remote::HttpClient client(transport, event_pump);
  client.read_timeout_ms = 5000;
  EXPECT_EQ(client.Get("http://" + peer.host() + "/opts.txt"),
            "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5");  // "приве"
}

TEST(WinResolve, SystemResolverAndItsFailures) {
  EXPECT_EQ(LookUpIPv4("localhost"), Loopback());
  for (const char* name : {"no-such-host.invalid", "host:8080", "\xC3\xB1o.invalid"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(LookUpIPv4(name), std::runtime_error);
  }
}

// TEST-NET-2 (RFC 5737): no host there echoes; a router may answer that it
// is unreachable, or nothing may come at all.
constexpr const char* kNoEchoAddress = "198.51.100.7";

// Handles pending window messages as the launcher's pump does, and posts a
// fresh one each time, so every wait of the echo client is cut short at once.
class ChattyEventPump final : public remote::EventPump {
 public:
  ChattyEventPump() {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread a queue
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  }
  ~ChattyEventPump() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void HandlePendingEvents() override {
    ++turns;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  }
  bool Ending() override { return false; }
  int turns = 0;
};

struct Probe {
  std::optional<remote::EchoReply> reply;
  Clock::duration took{};
};

Probe Ping(const std::string& host, std::int32_t wait_ms, remote::EventPump& event_pump) {
  WinIcmpNetwork network;
  remote::IcmpClient client(network, event_pump);
  client.host = host;
  client.receive_timeout_ms = wait_ms;
  Probe probe;
  const auto started = Clock::now();
  probe.reply = client.Ping();
  probe.took = Clock::now() - started;
  return probe;
}

TEST(WinIcmp, LoopbackAnswersTheProbe) {
  for (const char* host : {"127.0.0.1", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    remote::NoEventPump event_pump;
    const Probe probe = Ping(host, 3000, event_pump);
    ASSERT_TRUE(probe.reply.has_value());
    EXPECT_EQ(probe.reply->status, remote::EchoStatus::kEcho);
    EXPECT_EQ(probe.reply->sequence, remote::kFirstEchoSequence);
    EXPECT_EQ(probe.reply->bytes_received, remote::kEchoRequestSize);
    EXPECT_LT(probe.took, 2s);
  }
}

TEST(WinIcmp, ReplyIsTheEchoOfOurRequest) {
  WinIcmpNetwork network;
  auto socket = network.Open(network.Identifier());
  const auto request = remote::BuildEchoRequest(0xBEEF, 0x1234, 0xA1B2C3D4);
  socket->Send(Loopback(), request);
  std::optional<std::vector<std::uint8_t>> message;
  const auto until = Clock::now() + 3s;
  while (!message && Clock::now() < until) message = socket->Receive(250ms);
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->size(), request.size());
  EXPECT_EQ((*message)[0], 0);  // echo reply
  EXPECT_EQ((*message)[1], 0);
  EXPECT_EQ(remote::InternetChecksum(*message), 0);
  // Identifier, sequence number, then the data with its time stamp, as sent.
  EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), message->begin() + 4));
  EXPECT_EQ(socket->Framing(), remote::IcmpFraming::kIcmpOnly);
  // There is only ever one answer; later calls wait and find nothing.
  const auto started = Clock::now();
  EXPECT_EQ(socket->Receive(100ms), std::nullopt);
  EXPECT_GE(Clock::now() - started, 80ms);
}

TEST(WinIcmp, WindowMessageCutsTheWaitShort) {
  WinIcmpNetwork network;
  for (const bool request_out : {false, true}) {
    SCOPED_TRACE(request_out ? "request out" : "no request");
    auto socket = network.Open(network.Identifier());
    if (request_out) {
      socket->Send(*ParseDottedQuad(kNoEchoAddress), remote::BuildEchoRequest(1, 2, 3));
    }
    ChattyEventPump pump;  // posts one message now
    const auto started = Clock::now();
    // Nothing, or an unreachable message that came first; never the whole wait.
    (void)socket->Receive(5s);
    EXPECT_LT(Clock::now() - started, 1s);
  }
}

TEST(WinIcmp, NoEchoTimesOutAtTheDeadline) {
  // Also when every wait is cut short by a window message: the client asks
  // again until its own deadline, no longer and no shorter.
  remote::NoEventPump quiet;
  ChattyEventPump chatty;
  for (remote::EventPump* pump :
       {static_cast<remote::EventPump*>(&quiet), static_cast<remote::EventPump*>(&chatty)}) {
    const Probe probe = Ping(kNoEchoAddress, 700, *pump);
    ASSERT_TRUE(probe.reply.has_value());
    EXPECT_EQ(probe.reply->status, remote::EchoStatus::kTimeOut);
    EXPECT_GE(probe.took, 690ms);
    EXPECT_LT(probe.took, 1200ms);  // closing with the request still out does not wait
  }
  EXPECT_GE(chatty.turns, 2);
}

TEST(WinIcmp, UnresolvableHostThrows) {
  remote::NoEventPump event_pump;
  for (const char* host : {"host:8080", "https:", "no-such-host.invalid"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(Ping(host, 500, event_pump), remote::IcmpError);
  }
}

}  // namespace
}  // namespace quenwick::host
