#pragma once
// An options server on port 80 of a loopback address that keeps every request
// whole, to hold the Windows launcher's bytes against the Linux build's. It
// answers with the scripts of tests/gui/support_options_server.h.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/support_options_server.h"

namespace quenwick::wine {

class WholeRequestServer {
 public:
  WholeRequestServer() = default;
  ~WholeRequestServer();
  WholeRequestServer(const WholeRequestServer&) = delete;
  WholeRequestServer& operator=(const WholeRequestServer&) = delete;

  // Listens on 127.0.0.<n>:80 for the first n from 2 that is free, inside the
  // network namespace `net_namespace` when it is not -1; "" on success, else
  // why not.
  std::string Start(e2e::OptionsServer::Script script, int net_namespace = -1);
  const std::string& address() const { return address_; }
  std::string Url(const std::string& target) const { return "http://" + address_ + target; }
  // The requests so far, each up to and with its empty line.
  std::vector<std::string> Requests() const;
  // Polls until `count` requests came or the deadline passed.
  std::vector<std::string> WaitForRequests(std::size_t count,
                                           std::chrono::milliseconds deadline) const;

 private:
  void Loop();

  e2e::OptionsServer::Script script_;
  std::string address_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quenwick::wine
