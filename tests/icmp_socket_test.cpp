// The echo client over real sockets, on loopback only.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/linux/posix_icmp.h"
#include "remote/event_pump.h"
#include "remote/icmp_client.h"
#include "remote/icmp_echo.h"

namespace quenwick::host {
namespace {

using remote::EchoReply;
using remote::EchoStatus;
using remote::IcmpClient;
using remote::IcmpError;

// Sole owner of a descriptor: copying is deleted so that it is closed exactly once. A negative
// value is allowed and means there is nothing to close, which lets a failed or skipped socket()
// call be stored directly.
class TestFd {
 public:
  explicit TestFd(int fd) : fd_(fd) {}
  TestFd(const TestFd&) = delete;
  TestFd& operator=(const TestFd&) = delete;
  ~TestFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why no ICMP socket of either kind opens here, or nullopt when one does.
std::optional<std::string> IcmpUnavailable() {
  // Actually opens a socket instead of inspecting privileges, so it covers whatever the system
  // permits. Only IcmpError counts as unavailable; other exceptions reach the test.
  try {
    PosixIcmpNetwork network;
    network.Open(network.Identifier());
    return std::nullopt;
  } catch (const IcmpError& error) {
    return std::string("no ICMP socket: ") + error.what();
  }
}

// Sends one ping through a new network and client, waiting up to two seconds for the reply. Errors
// are not caught here, so a caller that must not throw has to catch them.
std::optional<EchoStatus> ProbeLoopback(const std::string& host) {
  PosixIcmpNetwork network;
  remote::NoEventPump event_pump;
  IcmpClient client(network, event_pump);
  client.host = host;
  client.receive_timeout_ms = 2000;
  return client.Ping().status;
}

TEST(PosixIcmp, LoopbackRepliesToEcho) {
  if (auto why = IcmpUnavailable()) GTEST_SKIP() << *why;
  for (const char* host : {"127.0.0.1", "LOCALHOST", "Localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ProbeLoopback(host), EchoStatus::kEcho);
  }
}

TEST(PosixIcmp, UnresolvableHostRaises) {
  PosixIcmpNetwork network;
  remote::NoEventPump event_pump;
  IcmpClient client(network, event_pump);
  // The port is not split off; the text as a whole has to fail as a host.
  client.host = "host:8080";
  EXPECT_THROW(client.Ping(), IcmpError);
}

// The IPv4 packet of the echo request with `identifier` and sequence number
// 3489, both least-significant byte first, seen on `capture`; empty if none
// came. Other tests may ping loopback at the same time.
std::vector<std::uint8_t> CaptureEchoRequest(int capture, std::uint16_t identifier) {
  // A raw socket gets other ICMP traffic too, including replies and foreign pings, so unrelated
  // packets are skipped. The cap of 64 reads keeps steady traffic from holding the loop forever.
  for (int reads = 0; reads < 64; ++reads) {
    pollfd watch{capture, POLLIN, 0};
    if (::poll(&watch, 1, 2000) <= 0) break;
    std::vector<std::uint8_t> packet(2048);
    const ssize_t got = ::recv(capture, packet.data(), packet.size(), 0);
    if (got < 0) break;
    packet.resize(static_cast<std::size_t>(got));
    if (packet.empty()) continue;
    // Raw IPv4 sockets deliver the IP header first. Its length is in the low four bits of the
    // first byte, counted in 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The check below makes sure
    // that the eight ICMP header bytes exist before they are read.
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (packet.size() < ihl + 8) continue;
    const std::uint8_t* icmp = packet.data() + ihl;
    // Type 8 is an echo request, which rules out the reply with the same identifier. 3489 is
    // 0x0DA1, so the low byte a1 comes first.
    if (icmp[0] == 8 && icmp[4] == (identifier & 0xff) && icmp[5] == (identifier >> 8) &&
        icmp[6] == 0xa1 && icmp[7] == 0x0d) {
      return packet;
    }
  }
  return {};
}

TEST(PosixIcmp, RequestOnTheWireMatchesTheLayout) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing loopback ICMP takes a raw socket: run as root";
  // Must be open before the probe runs: the request is then queued on this socket and can be read
  // after the ping has finished.
  TestFd capture(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (capture.get() < 0) GTEST_SKIP() << "no raw socket to capture with: " << std::strerror(errno);

  PosixIcmpNetwork network;
  const std::uint32_t before = static_cast<std::uint32_t>(network.Now().count());
  ASSERT_EQ(ProbeLoopback("127.0.0.1"), EchoStatus::kEcho);
  const std::uint32_t after = static_cast<std::uint32_t>(network.Now().count());

  const std::vector<std::uint8_t> packet = CaptureEchoRequest(capture.get(), network.Identifier());
  ASSERT_FALSE(packet.empty()) << "our echo request never showed on loopback";

  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  EXPECT_EQ(packet[8], 128) << "IP time-to-live";
  // 268 bytes are the 8-byte ICMP header plus 260 bytes of data. The ASSERT also protects the
  // fixed-length span below from reaching past the packet.
  ASSERT_EQ(packet.size() - ihl, 268u);
  const std::span<const std::uint8_t> icmp(packet.data() + ihl, 268);
  EXPECT_EQ(icmp[1], 0) << "code";
  // An Internet checksum taken over a message that already contains its correct checksum comes out
  // as zero.
  EXPECT_EQ(remote::InternetChecksum(icmp), 0) << "checksum over all 268 bytes";
  for (std::size_t i = 8; i < 20; ++i) EXPECT_EQ(icmp[i], 0) << "offset " << i;
  for (std::size_t i = 24; i < 268; ++i) EXPECT_EQ(icmp[i], 0) << "offset " << i;
  // The top byte is widened before the shift because a value of 0x80 or more, moved up by 24 bits,
  // does not fit in an int.
  const std::uint32_t stamp = static_cast<std::uint32_t>(
      icmp[20] | icmp[21] << 8 | icmp[22] << 16 | static_cast<std::uint32_t>(icmp[23]) << 24);
  // Unsigned differences survive a wrap of the 32-bit clock: with before 0xFFFFFFF0, stamp 0x05
  // and after 0x10 this compares 0x15 with 0x20. A stamp older than `before` wraps to a huge
  // number and fails.
  EXPECT_LE(stamp - before, after - before) << "time stamp outside the probe, LSB first";
}

// --- Without CAP_NET_RAW: the ICMP datagram socket.

constexpr const char* kPingGroupRange = "/proc/sys/net/ipv4/ping_group_range";

// Widens net.ipv4.ping_group_range to our group while it lives, when needed.
class PingGroupRange {
 public:
  // Empty when our group may open ICMP datagram sockets (now), else the reason it may not.
  std::optional<std::string> Allow() {
    std::ifstream in(kPingGroupRange);
    long low = 0, high = 0;
    if (!(in >> low >> high)) return std::string("cannot read ") + kPingGroupRange;
    const long gid = static_cast<long>(::getgid());
    // A range such as "1 0" admits no group, since low is above high. For group 0 the code then
    // goes on to write "0 0".
    if (low <= gid && gid <= high) return std::nullopt;
    // Saved before the write so that the destructor can restore it, and cleared again if the write
    // fails, so that nothing is restored that was never changed.
    saved_ = std::to_string(low) + " " + std::to_string(high);
    if (!Write(std::to_string(gid) + " " + std::to_string(gid))) {
      saved_.reset();
      return "group " + std::to_string(gid) + " is outside " + kPingGroupRange +
             " and it cannot be changed here";
    }
    return std::nullopt;
  }
  ~PingGroupRange() {
    // Runs on skips and failed assertions as well, since both return from the test normally.
    if (saved_) Write(*saved_);
  }

 private:
  static bool Write(const std::string& range) {
    std::ofstream out(kPingGroupRange);
    out << range << '\n';
    // The text is buffered, so a refusal by the kernel may show only when close() flushes it; the
    // stream's state is meaningful after that.
    out.close();
    return static_cast<bool>(out);
  }
  std::optional<std::string> saved_;
};

// Exit codes of the child that probes without CAP_NET_RAW.
enum ChildExit {
  // The numbers are fixed because the parent receives only the exit code, and its failure message
  // explains 1, 2 and 5 by number.
  kEcho = 0,
  kOtherStatus = 1,
  kRaised = 2,
  kCapsetFailed = 3,
  kRawStillAllowed = 4,
  kNotDatagram = 5,
};

// Reads the current sets first, so that only one bit changes and the other capabilities stay.
// CAP_NET_RAW is 13, which is bit 13 of word 0. Clearing it in the permitted set as well keeps the
// process from simply raising it again.
bool DropNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const std::uint32_t bit = 1u << (CAP_NET_RAW % 32);
  data[CAP_NET_RAW / 32].effective &= ~bit;
  data[CAP_NET_RAW / 32].permitted &= ~bit;
  data[CAP_NET_RAW / 32].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs in the forked child and leaves only through _exit. An ordinary return or exit would run the
// test's remaining code or exit handlers a second time, and a return would also let the child's
// copy of PingGroupRange restore the setting while the parent still relies on it.
[[noreturn]] void ProbeWithoutNetRaw() {
  if (!DropNetRaw()) ::_exit(kCapsetFailed);
  // Confirms that dropping the capability took effect; otherwise a successful ping would prove
  // nothing about the fallback.
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (raw >= 0) ::_exit(kRawStillAllowed);
  try {
    PosixIcmpNetwork network;
    // Framing without an IP header is what marks the datagram socket here.
    if (network.Open(network.Identifier())->Framing() != remote::IcmpFraming::kIcmpOnly) {
      ::_exit(kNotDatagram);
    }
    ::_exit(ProbeLoopback("127.0.0.1") == EchoStatus::kEcho ? kEcho : kOtherStatus);
  } catch (...) {
    ::_exit(kRaised);
  }
}

TEST(PosixIcmp, FallsBackToDatagramSocketWithoutNetRaw) {
  PingGroupRange range;
  if (auto why = range.Allow()) GTEST_SKIP() << *why;

  // As root the request is watched too: the kernel writes the identifier of a
  // datagram socket itself, from the port we bound.
  TestFd capture(::geteuid() == 0 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1);

  // The capture socket is opened before the fork, so the child's request cannot slip past it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) ProbeWithoutNetRaw();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the probing child died";
  switch (WEXITSTATUS(status)) {
    // GTEST_SKIP returns from the test, so these cases do not fall through into the next.
    case kCapsetFailed:
      GTEST_SKIP() << "cannot drop CAP_NET_RAW here";
    case kRawStillAllowed:
      GTEST_SKIP() << "raw sockets open even without CAP_NET_RAW";
    default:
      ASSERT_EQ(WEXITSTATUS(status), kEcho)
          << "1: probe ended without kEcho, 2: it raised, 5: a raw socket was used";
  }
  // The child's identifier is the low 16 bits of its process id: 70000 gives 4464, or 0x1170, seen
  // on the wire as 70 11. Without a capture socket this part is left out and the exit code alone
  // decides.
  if (capture.get() >= 0) {
    const auto packet =
        CaptureEchoRequest(capture.get(), static_cast<std::uint16_t>(child & 0xffff));
    ASSERT_FALSE(packet.empty()) << "no echo request with the child's identifier, LSB first";
    EXPECT_EQ(packet[8], 128) << "IP time-to-live";
    EXPECT_EQ(packet.size() - static_cast<std::size_t>(packet[0] & 0x0f) * 4, 268u);
  }
}

}  // namespace
}  // namespace quenwick::host
