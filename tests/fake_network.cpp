/*
 * Plays the remote side of the launcher's ping and download from a script, without real sockets. A
 * peer answers look-ups and hands out sockets or streams that keep a reference to it, so the peer
 * must outlive them. They read its script at each call and record there what was sent. A silent
 * wait returns at once in real time: it moves the FakeHost's clock by the whole wait, then runs
 * while_silent, which so sees the later time.
 */
#include "tests/fake_network.h"

#include <algorithm>
#include <cstring>

#include "remote/icmp_echo.h"

namespace quenwick::testing {
namespace {

class FakeEchoSocket final : public remote::IcmpSocket {
 public:
  explicit FakeEchoSocket(FakeEchoPeer& peer) : peer_(peer) {}
  void Send(std::uint32_t, std::span<const std::uint8_t> request) override {
    ++peer_.pings;
    request_.assign(request.begin(), request.end());
  }
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds max_wait) override {
    // One socket echoes once; later calls are silent even under kEcho, since Send doesn't reset
    // answered_. Send must come first, as reply[0] needs a non-empty request.
    if (peer_.answer == FakeEchoPeer::Answer::kEcho && !answered_) {
      answered_ = true;
      auto reply = request_;
      reply[0] = 0;  // echo reply, same sequence number
      return reply;
    }
    peer_.host_->now_ms += max_wait.count();
    if (peer_.while_silent) peer_.while_silent();
    return std::nullopt;
  }
  remote::IcmpFraming Framing() const override { return remote::IcmpFraming::kIcmpOnly; }

 private:
  FakeEchoPeer& peer_;
  std::vector<std::uint8_t> request_;
  bool answered_ = false;
};

class FakeHttpStream final : public remote::TcpStream {
 public:
  explicit FakeHttpStream(FakeHttpPeer& peer) : peer_(peer) {}
  Connect WaitConnected(std::chrono::milliseconds wait) override {
    switch (peer_.connect) {
      case FakeHttpPeer::Connect::kAccept:
        return Connect::kConnected;
      case FakeHttpPeer::Connect::kRefuse:
        return Connect::kFailed;
      case FakeHttpPeer::Connect::kSilent:
        break;
    }
    peer_.host_->now_ms += wait.count();
    if (peer_.while_silent) peer_.while_silent();
    return Connect::kPending;
  }
  bool SendAll(std::string_view bytes) override {
    peer_.requests.emplace_back(bytes);
    return true;
  }
  Received Receive(std::chrono::milliseconds wait, std::span<char> buffer) override {
    // No answer means silence, while an empty string closes the stream at the first read.
    if (!peer_.answer) {
      peer_.host_->now_ms += wait.count();
      if (peer_.while_silent) peer_.while_silent();
      return {Read::kSilence, 0};
    }
    const std::string& answer = *peer_.answer;
    if (sent_ == answer.size()) return {Read::kClosed, 0};
    // A 10-byte answer read through a 4-byte buffer comes as 4, 4 and 2 bytes, then kClosed.
    const std::size_t n = std::min(buffer.size(), answer.size() - sent_);
    std::memcpy(buffer.data(), answer.data() + sent_, n);
    sent_ += n;
    return {Read::kData, n};
  }

 private:
  FakeHttpPeer& peer_;
  std::size_t sent_ = 0;
};

}  // namespace

std::unique_ptr<remote::NameLookUp> FakeEchoPeer::StartLookUp(const std::string& host) {
  hosts.push_back(host);
  // A host with a colon, such as "name:80", fails under every script.
  if (answer == Answer::kUnknownHost || host.find(':') != std::string::npos) {
    return std::make_unique<remote::EndedLookUp>("unknown host " + host);
  }
  return std::make_unique<remote::EndedLookUp>(0x0100007f);
}

std::unique_ptr<remote::IcmpSocket> FakeEchoPeer::Open(std::uint16_t) {
  // The refusal comes only here; the look-up before it still succeeds.
  if (answer == Answer::kRefused) throw remote::IcmpRefused("no ICMP socket allowed");
  return std::make_unique<FakeEchoSocket>(*this);
}

std::unique_ptr<remote::NameLookUp> FakeHttpPeer::StartLookUp(const std::string& host) {
  if (host.empty() || host.find(':') != std::string::npos) {
    return std::make_unique<remote::EndedLookUp>("unknown host " + host);
  }
  return std::make_unique<remote::EndedLookUp>(0x0100007f);
}

std::unique_ptr<remote::TcpStream> FakeHttpPeer::StartConnect(std::uint32_t, std::uint16_t port) {
  // Recorded before the outcome is known, so refused and silent attempts count too.
  connect_ports.push_back(port);
  return std::make_unique<FakeHttpStream>(*this);
}

}  // namespace quenwick::testing
