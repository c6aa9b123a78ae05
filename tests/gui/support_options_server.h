#pragma once
// A scripted options server on port 80 of a loopback address, for runs of the
// real binary through the refresh. Port 80 needs root (or CAP_NET_BIND_SERVICE):
// Start() says why when it cannot listen, and the tests skip with that reason.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenwick::e2e {

class OptionsServer {
 public:
  // What the server does with one accepted connection: read the request,
  // then answer through `send` (false once the peer is gone) or not at all.
  using Script = std::function<void(int fd)>;

  OptionsServer() = default;
  ~OptionsServer();
  OptionsServer(const OptionsServer&) = delete;
  OptionsServer& operator=(const OptionsServer&) = delete;

  // Listens on 127.0.0.<n>:80 for the first n from 2 that is free, inside the
  // network namespace `net_namespace` when it is not -1; the empty text on
  // success, else the reason.
  std::string Start(Script script, int net_namespace = -1);
  const std::string& address() const { return address_; }
  std::string Url(const std::string& target) const { return "http://" + address_ + target; }
  // Requests received so far, as their first line.
  std::vector<std::string> Requests() const;
  // The same requests whole, each up to and with its empty line.
  std::vector<std::string> WholeRequests() const;

  // Ready-made scripts.
  static Script Answer(std::string bytes);                                  // the bytes, then close
  static Script Trickle(std::string bytes, std::chrono::milliseconds gap);  // one byte per gap
  static Script Silence();         // accept, read, never answer
  static Script ResetInHeaders();  // half the headers, then RST
  static Script EndlessHeaders();  // header lines until the peer leaves

 private:
  void Loop();

  Script script_;
  std::string address_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // whole
};

// A network namespace of the test's own, loopback up, with a name server on
// 127.0.0.1:53 that takes every query and answers none, as a dead or captive
// one does; and a resolv.conf naming it, whose waits outlast any test.
class DeadNameServer {
 public:
  DeadNameServer();
  ~DeadNameServer();
  DeadNameServer(const DeadNameServer&) = delete;
  DeadNameServer& operator=(const DeadNameServer&) = delete;

  // Empty when ready, else why not (it needs root).
  const std::string& error() const { return error_; }
  // The namespace, open, for OptionsServer::Start and setns.
  int net_namespace() const { return net_namespace_; }
  const std::string& resolv_conf() const { return resolv_conf_; }
  // The queries that have come so far (they stay unanswered).
  int Queries();
  // A command that starts its last argument in the namespace, with the
  // resolv.conf in place of the system's (a private mount namespace), by
  // exec'ing it as "$0" of `sh -c`.
  std::vector<std::string> Wrapper() const;

 private:
  std::string error_;
  int net_namespace_ = -1;
  int socket_ = -1;
  int queries_ = 0;
  std::string resolv_conf_;
};

// Reads a request from `fd` up to its empty line (at most 64 KiB, 5 s of
// silence), and returns what came.
std::string ReadRequestHead(int fd);

// Ten option lines as the server sends them, CR LF ended.
std::string OptionsText(const std::vector<std::string>& lines);
// A 200 answer with the body, its Content-Length and Connection: close.
std::string OkAnswer(const std::string& body);

}  // namespace quenwick::e2e
