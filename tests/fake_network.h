#pragma once
// Scripted echo and HTTP peers for the launcher tests. Time spent waiting on
// them is taken from the FakeHost's clock, so the launcher's waits and its
// timers share one time line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher.h"
#include "remote/http_transport.h"
#include "remote/icmp_network.h"
#include "tests/fake_host.h"

namespace quenwick::testing {

class FakeEchoPeer final : public remote::IcmpNetwork {
 public:
  explicit FakeEchoPeer(FakeHost& host) : host_(&host) {}
  // kRefused: this user may open no ICMP socket at all.
  enum class Answer { kEcho, kSilent, kUnknownHost, kRefused };
  Answer answer = Answer::kEcho;
  int pings = 0;                       // echo requests sent
  std::vector<std::string> hosts;      // hosts looked up
  std::function<void()> while_silent;  // runs at each silent slice of the wait

  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override;
  std::uint16_t Identifier() override { return 0x1234; }
  std::unique_ptr<remote::IcmpSocket> Open(std::uint16_t identifier) override;
  std::chrono::milliseconds Now() override { return std::chrono::milliseconds(host_->now_ms); }

  FakeHost* host_;
};

class FakeHttpPeer final : public remote::TcpTransport {
 public:
  explicit FakeHttpPeer(FakeHost& host) : host_(&host) {}
  std::optional<std::string> answer;  // the answer's bytes, then the peer closes; nullopt: silence
  // How connection attempts end: at once, refused, or never within any wait.
  enum class Connect { kAccept, kRefuse, kSilent } connect = Connect::kAccept;
  std::vector<std::uint16_t> connect_ports;  // one per connection attempt
  std::vector<std::string> requests;         // what the client sent
  std::function<void()> while_silent;        // runs at each silent slice of a read

  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override;
  std::unique_ptr<remote::TcpStream> StartConnect(std::uint32_t ipv4, std::uint16_t port) override;
  std::chrono::steady_clock::time_point Now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(host_->now_ms));
  }

  FakeHost* host_;
};

struct FakeNetwork {
  explicit FakeNetwork(FakeHost& host) : echo(host), http(host) {}
  Network network() { return Network{echo, http}; }
  FakeEchoPeer echo;
  FakeHttpPeer http;
};

}  // namespace quenwick::testing
