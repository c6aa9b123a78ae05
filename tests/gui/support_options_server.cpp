/*
 * Plays the far end of the network for runs of the real launcher: an HTTP server on port 80 that
 * answers by script, and a name server that stays mute in a network namespace of its own. One
 * thread accepts; each connection gets another, which reads the request head, records it under the
 * mutex, runs the script and closes the descriptor. To combine the two, pass the namespace
 * descriptor to Start() and launch through Wrapper(). Both report a failed setup as text, to be
 * checked first.
 */
#include "tests/gui/support_options_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenwick::e2e {
namespace {

// MSG_NOSIGNAL turns a peer that has gone into a false result, where SIGPIPE would by default end
// the test process.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until the peer has closed its side (or 30 s passed).
void WaitForPeerToLeave(int fd) {
  char buffer[512];
  // 300 turns of at most 100 ms make the 30 s. Nothing here looks at the stop flag, so
  // ~OptionsServer has to wait for this to end.
  for (int i = 0; i < 300; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace

std::string ReadRequestHead(int fd) {
  std::string request;
  char buffer[1024];
  // The result may be incomplete, since a timeout, a close and an error all just end the loop. The
  // size is tested before each read, so the last one can carry it up to 1023 bytes past 65536.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

std::string OptionsText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::string OkAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

DeadNameServer::DeadNameServer() {
  // A thread of its own steps into the new namespace and ends there; this one
  // stays where it is.
  std::thread([this] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    // /proc/self would give the main thread's namespace, which has not changed. The open
    // descriptor keeps the new one alive once this thread is gone.
    net_namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback starts out down in a new namespace. The flags are read first so that IFF_UP joins
    // the others instead of replacing them.
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    if (control >= 0) ::close(control);
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(53);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (net_namespace_ < 0 || !up || socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      error_ = std::string("cannot set up the name server's namespace: ") + std::strerror(errno);
    }
  }).join();
  if (!error_.empty()) return;
  char path[] = "/tmp/quenwick-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  // One try, and then a wait far longer than any test, for every query.
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error_ = std::string("cannot write the resolv.conf: ") + std::strerror(errno);
  }
  // mkstemp gives access to the owner alone; 0644 lets a launcher under another user read the
  // file. The path is kept even after a failed write so that the destructor removes the file.
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    ::close(fd);
    resolv_conf_ = path;
  }
}

DeadNameServer::~DeadNameServer() {
  if (socket_ >= 0) ::close(socket_);
  if (net_namespace_ >= 0) ::close(net_namespace_);
  if (!resolv_conf_.empty()) ::unlink(resolv_conf_.c_str());
}

// Each datagram counts once, repeats of a query included, and the total carries over between
// calls.
int DeadNameServer::Queries() {
  char buffer[512];
  while (socket_ >= 0 && ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++queries_;
  return queries_;
}

// Each command execs the next, so the pid stays the same. With pid 4242 and descriptor 7 the
// namespace is /proc/4242/fd/7, which resolves only while this process holds it open: keep the
// object alive until the launcher has started.
std::vector<std::string> DeadNameServer::Wrapper() const {
  return {"nsenter",
          "--net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(net_namespace_),
          "unshare",
          "--mount",
          "--propagation",
          "private",
          "sh",
          "-c",
          "mount --bind '" + resolv_conf_ + "' /etc/resolv.conf && exec \"$0\""};
}

OptionsServer::~OptionsServer() {
  // The accept thread is joined first, as it alone adds to connections_. The listening socket
  // closes last because that thread polls it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string OptionsServer::Start(Script script, int net_namespace) {
  script_ = std::move(script);
  // A socket belongs to the namespace its thread was in when it was made: step
  // in for the bind, then back.
  int own_namespace = -1;
  if (net_namespace >= 0) {
    own_namespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_namespace < 0 || ::setns(net_namespace, CLONE_NEWNET) != 0) {
      const std::string why = std::strerror(errno);
      if (own_namespace >= 0) ::close(own_namespace);
      return "cannot enter the network namespace: " + why;
    }
  }
  std::string reason;
  for (int n = 2; n < 250 && listen_fd_ < 0; ++n) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = std::string("socket: ") + std::strerror(errno);
      break;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(0x7f000000u | static_cast<unsigned>(n));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(fd, 16) == 0) {
      listen_fd_ = fd;
      address_ = "127.0.0." + std::to_string(n);
      break;
    }
    reason = std::strerror(errno);
    ::close(fd);
    if (errno == EACCES || errno == EPERM) break;
  }
  // Done on failure too, or the calling thread would stay in the other namespace.
  if (own_namespace >= 0) {
    ::setns(own_namespace, CLONE_NEWNET);
    ::close(own_namespace);
  }
  if (listen_fd_ < 0) {
    return "cannot listen on port 80 of a loopback address (" + reason +
           "); these runs need root or CAP_NET_BIND_SERVICE";
  }
  thread_ = std::thread([this] { Loop(); });
  return "";
}

void OptionsServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      const std::string request = ReadRequestHead(fd);
      {
        // Recorded before the script runs, so a test that has its answer also finds the request.
        // The lock ends here so that a slow script does not block Requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      script_(fd);
      ::close(fd);
    });
  }
}

std::vector<std::string> OptionsServer::Requests() const {
  std::vector<std::string> lines = WholeRequests();
  for (auto& request : lines) request = request.substr(0, request.find("\r\n"));
  return lines;
}

std::vector<std::string> OptionsServer::WholeRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

OptionsServer::Script OptionsServer::Answer(std::string bytes) {
  return [bytes](int fd) { SendAll(fd, bytes); };
}

// The first byte goes out at once; 200 bytes with a gap of 50 ms take about 10 s.
OptionsServer::Script OptionsServer::Trickle(std::string bytes, std::chrono::milliseconds gap) {
  return [bytes, gap](int fd) {
    for (char c : bytes) {
      if (!SendAll(fd, std::string(1, c))) return;
      std::this_thread::sleep_for(gap);
    }
  };
}

OptionsServer::Script OptionsServer::Silence() {
  return [](int fd) { WaitForPeerToLeave(fd); };
}

OptionsServer::Script OptionsServer::ResetInHeaders() {
  return [](int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: te");
    // This only arms the reset: the RST goes out when the connection thread closes fd after the
    // script.
    linger reset{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  };
}

OptionsServer::Script OptionsServer::EndlessHeaders() {
  return [](int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r\n");
    // The empty line never comes. At 115 to 119 bytes a line, the loop ends after about 11.9 MB
    // even if the peer keeps reading.
    for (int i = 0; i < 100000; ++i) {
      if (!SendAll(fd, "X-Padding-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n")) {
        return;
      }
    }
  };
}

}  // namespace quenwick::e2e
