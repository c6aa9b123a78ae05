// The client over real sockets against a scripted server on port 80 of a
// loopback address. Port 80 needs root (or CAP_NET_BIND_SERVICE); without it
// these tests skip and say so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/linux/posix_tcp.h"
#include "remote/http_client.h"
#include "tests/http_fake_network.h"

namespace quenwick::remote {
namespace {

using namespace std::chrono_literals;
using testing::CountingEventPump;

class LoopbackServer {
 public:
  // What the server does once the request head is in; `stop` turns true when
  // the test is over, and the connection stays open until then.
  using Answer = std::function<void(int fd, const std::atomic<bool>& stop)>;

  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
  }

  // Binds port 80 on the first free 127.0.0.x (parallel tests take others).
  // Empty on success, else why the test must skip.
  std::string Bind(bool listen_too = true) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return std::string("socket: ") + std::strerror(errno);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    for (int i = 0; i < 250; ++i) {
      int last = 2 + (getpid() + i) % 250;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(80);
      address.sin_addr.s_addr = htonl(0x7f000000 | std::uint32_t(last));
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        host_ = "127.0.0." + std::to_string(last);
        if (listen_too && listen(listener_, 4) != 0)
          return std::string("listen: ") + std::strerror(errno);
        return {};
      }
      if (errno == EACCES || errno == EPERM)
        return "binding port 80 needs root or CAP_NET_BIND_SERVICE";
      if (errno != EADDRINUSE) return std::string("bind: ") + std::strerror(errno);
    }
    return "no loopback address with a free port 80";
  }

  const std::string& host() const { return host_; }

  // Accepts one connection on a thread, reads the request head, answers.
  void ServeOnce(Answer answer) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      if (!WaitFor(listener_, POLLIN)) return;
      peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer_ < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        if (!WaitFor(peer_, POLLIN)) return;
        ssize_t got = recv(peer_, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request_.append(buffer, std::size_t(got));
      }
      answer(peer_, stop_);
      answered_ = true;
    });
  }

  // Waits for the server thread to finish its answer.
  void Join() { thread_.join(); }
  const std::string& request() const { return request_; }
  bool answered() const { return answered_; }
  int peer() const { return peer_; }

  static void SendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  static void HoldUntil(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(10ms);
  }

 private:
  // Polls in short turns so that the destructor can always stop the thread.
  bool WaitFor(int fd, short events) {
    while (!stop_) {
      pollfd entry{fd, events, 0};
      if (poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  int listener_ = -1;
  int peer_ = -1;
  std::string host_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

class HttpLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = server.Bind(); !reason.empty()) GTEST_SKIP() << reason;
  }
  HttpFailure FailureOf(const std::string& url) {
    try {
      client->Get(url);
    } catch (const HttpError& error) {
      return error.failure();
    }
    ADD_FAILURE() << "Get succeeded";
    return HttpFailure::kBadUrl;
  }
  std::string Url(const std::string& path = "/opts.txt") {
    return "http://" + server.host() + path;
  }

  LoopbackServer server;
  host::PosixTcpTransport transport;
  CountingEventPump event_pump;
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(transport, event_pump);
};

TEST_F(HttpLoopbackTest, ServerGetsExactRequestAndConnectionStaysOpen) {
  server.ServeOnce([](int fd, const std::atomic<bool>&) {
    LoopbackServer::SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nCaf\xE9");
  });
  client->read_timeout_ms = 10000;
  EXPECT_EQ(client->Get(Url("/dir\\opts.txt?v=1&w=2#top")), "Caf\xC3\xA9");
  server.Join();
  EXPECT_EQ(server.request(),
            "GET /dir/opts.txt?v=1&w=2 HTTP/1.1\r\n"
            "Content-Type: text/html\r\n"
            "Host: " +
                server.host() +
                "\r\n"
                "Accept: text/html, */*\r\n"
                "Accept-Encoding: identity\r\n"
                "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                "\r\n");
  // Kept open while the client lives, closed with it.
  char byte;
  EXPECT_EQ(recv(server.peer(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  client.reset();
  pollfd entry{server.peer(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10000), 1);
  EXPECT_EQ(recv(server.peer(), &byte, 1, 0), 0);
}

TEST_F(HttpLoopbackTest, CloseDelimitedBodyUsedWhole) {
  const std::string body(70000, 'o');  // several reads, more than one block
  server.ServeOnce([&body](int fd, const std::atomic<bool>&) {
    LoopbackServer::SendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    shutdown(fd, SHUT_WR);
  });
  client->read_timeout_ms = 10000;
  EXPECT_EQ(client->Get(Url()), body);
  EXPECT_FALSE(client->HasOpenConnection());
}

TEST_F(HttpLoopbackTest, HeadersThenSilenceTimesOut) {
  server.ServeOnce([](int fd, const std::atomic<bool>& stop) {
    LoopbackServer::SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    LoopbackServer::HoldUntil(stop);
  });
  client->read_timeout_ms = 300;
  EXPECT_EQ(FailureOf(Url()), HttpFailure::kTimeout);
  EXPECT_FALSE(client->HasOpenConnection());
}

TEST_F(HttpLoopbackTest, UnansweredConnectionHandlesEventsWhileWaiting) {
  // The kernel completes the handshake from the backlog; no one ever accepts.
  client->read_timeout_ms = 1000;
  EXPECT_EQ(FailureOf(Url()), HttpFailure::kTimeout);
  EXPECT_GE(event_pump.calls, 4);  // at least one per 250 ms slice
}

TEST_F(HttpLoopbackTest, EndingDuringWaitAborts) {
  client->read_timeout_ms = 0;
  event_pump.end_after = 3;
  EXPECT_THROW(client->Get(Url()), WaitAborted);
  EXPECT_EQ(event_pump.calls, 3);
}

TEST(HttpLoopback, RefusedConnectionFails) {
  LoopbackServer bound_not_listening;
  if (auto reason = bound_not_listening.Bind(false); !reason.empty()) GTEST_SKIP() << reason;
  host::PosixTcpTransport transport;
  NoEventPump event_pump;
  HttpClient client(transport, event_pump);
  try {
    client.Get("http://" + bound_not_listening.host() + "/opts.txt");
    ADD_FAILURE() << "Get succeeded";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.failure(), HttpFailure::kConnect);
  }
}

}  // namespace
}  // namespace quenwick::remote
