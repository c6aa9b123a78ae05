#include "host/windows/win_icmp.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "host/resolve.h"
#include "host/windows/win_library.h"
#include "remote/icmp_echo.h"

namespace quenwick::host {
namespace {

using remote::IcmpError;
using std::chrono::milliseconds;

constexpr std::size_t kIcmpHeaderSize = 8;

// The client owns the deadline: Windows' own time-out must never end the
// exchange first, and the longest wait the client can ask for is INT32_MAX ms.
constexpr DWORD kReplyTimeoutMs = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void ThrowError(const std::string& what, DWORD error) {
  throw IcmpError(what + ": error " + std::to_string(error));
}

// The ICMP helper functions of iphlpapi.dll. It is not one of the KnownDLLs,
// so a static import would be looked for beside the exe first, in a folder
// that is often the game's and writable: a DLL of that name planted there
// would run inside the launcher. It is loaded from the system folder only.
struct IcmpFunctions {
  decltype(&::IcmpCreateFile) create_file = nullptr;
  decltype(&::IcmpSendEcho2) send_echo2 = nullptr;
  decltype(&::IcmpParseReplies) parse_replies = nullptr;
  decltype(&::IcmpCloseHandle) close_handle = nullptr;
  DWORD load_error = 0;  // when the library or one of them is missing
};

// Loaded on the first probe and kept for the process: the handles and
// requests made with it may outlive any one socket (see ~WinIcmpSocket).
const IcmpFunctions& Icmp() {
  static const IcmpFunctions functions = [] {
    IcmpFunctions loaded;
    const HMODULE library = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) {
      loaded.load_error = GetLastError();
      return loaded;
    }
    loaded.create_file = LibraryFunction<decltype(loaded.create_file)>(library, "IcmpCreateFile");
    loaded.send_echo2 = LibraryFunction<decltype(loaded.send_echo2)>(library, "IcmpSendEcho2");
    loaded.parse_replies =
        LibraryFunction<decltype(loaded.parse_replies)>(library, "IcmpParseReplies");
    loaded.close_handle =
        LibraryFunction<decltype(loaded.close_handle)>(library, "IcmpCloseHandle");
    if (loaded.create_file == nullptr || loaded.send_echo2 == nullptr ||
        loaded.parse_replies == nullptr || loaded.close_handle == nullptr) {
      loaded.load_error = ERROR_PROC_NOT_FOUND;
    }
    return loaded;
  }();
  return functions;
}

// What IcmpSendEcho2 writes into while the request is out: the event it sets
// and the reply buffer. Kept on the heap so that it can outlive the socket.
struct Exchange {
  HANDLE event = nullptr;
  std::vector<unsigned char> reply;

  ~Exchange() {
    if (event != nullptr) CloseHandle(event);
  }
};

// The ICMP message a datagram socket would have handed over for a reply of
// `status`; nullopt when none would have come.
std::optional<std::vector<std::uint8_t>> MessageFor(ULONG status, const ICMP_ECHO_REPLY& reply,
                                                    const std::uint8_t (&numbers)[4]) {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  switch (status) {
    case IP_SUCCESS: {
      // An echo reply with the request's identifier and sequence number, as
      // Linux' datagram socket shows it, and the data as it came back.
      std::vector<std::uint8_t> message(kIcmpHeaderSize);
      std::copy(std::begin(numbers), std::end(numbers), message.begin() + 4);
      const auto* data = static_cast<const std::uint8_t*>(reply.Data);
      if (data != nullptr) message.insert(message.end(), data, data + reply.DataSize);
      message.resize(std::min(message.size(), remote::kEchoReceiveBufferSize));
      const std::uint16_t checksum = remote::InternetChecksum(message);
      message[2] = static_cast<std::uint8_t>(checksum >> 8);
      message[3] = static_cast<std::uint8_t>(checksum & 0xff);
      return message;
    }
    case IP_REQ_TIMED_OUT:
      return std::nullopt;
    // Errors a router or the target sent back: a raw socket would have seen
    // these ICMP types, which the client skips, or in one case rejects.
    case IP_DEST_NET_UNREACHABLE:
      type = 3;
      code = 0;
      break;
    case IP_DEST_HOST_UNREACHABLE:
    case IP_DEST_UNREACHABLE:
      type = 3;
      code = 1;
      break;
    case IP_DEST_PROT_UNREACHABLE:
      type = 3;
      code = 2;
      break;
    case IP_DEST_PORT_UNREACHABLE:
      type = 3;
      code = 3;
      break;
    case IP_PACKET_TOO_BIG:
      type = 3;
      code = 4;
      break;
    case IP_BAD_ROUTE:
      type = 3;
      code = 5;
      break;
    case IP_TTL_EXPIRED_TRANSIT:
      type = 11;
      code = 0;
      break;
    case IP_TTL_EXPIRED_REASSEM:
      type = 11;
      code = 1;
      break;
    case IP_PARAM_PROBLEM:
      type = 12;
      code = 0;
      break;
    case IP_SOURCE_QUENCH:
      type = 4;
      code = 0;
      break;
    default:
      // IP_NO_RESOURCES, IP_BUF_TOO_SMALL, IP_GENERAL_FAILURE and the like:
      // our own side failed, as a failed recv would on Linux.
      ThrowError("the echo request failed", status);
  }
  // The original datagram's header that follows is not known here, and the
  // client reads only the first 8 bytes of such a message.
  std::vector<std::uint8_t> message(kIcmpHeaderSize);
  message[0] = type;
  message[1] = code;
  const std::uint16_t checksum = remote::InternetChecksum(message);
  message[2] = static_cast<std::uint8_t>(checksum >> 8);
  message[3] = static_cast<std::uint8_t>(checksum & 0xff);
  return message;
}

DWORD WaitMs(milliseconds wait) {
  if (wait <= milliseconds::zero()) return 0;
  return wait.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(wait.count());
}

class WinIcmpSocket final : public remote::IcmpSocket {
 public:
  explicit WinIcmpSocket(HANDLE icmp) : icmp_(icmp) {}

  ~WinIcmpSocket() override {
    Icmp().close_handle(icmp_);
    // Closing the handle need not end a request still out (Wine's does not):
    // the system may write its reply into the buffer and set the event at any
    // later time, up to kReplyTimeoutMs. So both stay allocated for the rest
    // of the process rather than block here. Under 1 KiB and one event, only
    // after a probe that found no answer, and the launcher probes once per run.
    if (exchange_ != nullptr && pending_ &&
        WaitForSingleObject(exchange_->event, 0) != WAIT_OBJECT_0) {
      (void)exchange_.release();
    }
  }

  WinIcmpSocket(const WinIcmpSocket&) = delete;
  WinIcmpSocket& operator=(const WinIcmpSocket&) = delete;

  void Send(std::uint32_t address_be, std::span<const std::uint8_t> request) override {
    if (request.size() < kIcmpHeaderSize) throw IcmpError("the echo request is too short");
    if (exchange_ != nullptr) throw IcmpError("one echo request per ICMP handle");
    std::copy_n(request.begin() + 4, 4, numbers_);
    // Windows builds the 8-byte header itself; the data after it goes out as
    // it stands, time stamp included.
    const auto data = request.subspan(kIcmpHeaderSize);
    if (data.size() > 0xffff) throw IcmpError("the echo request is too long");

    auto exchange = std::make_unique<Exchange>();
    exchange->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (exchange->event == nullptr) ThrowError("creating the echo event", GetLastError());
    // One reply with its data, room for an ICMP error's extra 8 bytes and IP
    // options, and the IO_STATUS_BLOCK IcmpSendEcho2 keeps at the end.
    exchange->reply.resize(sizeof(ICMP_ECHO_REPLY) + data.size() + 8 + 40 + 16 + 64);

    IP_OPTION_INFORMATION options{};
    options.Ttl = static_cast<UCHAR>(remote::kEchoTtl);
    const DWORD count = Icmp().send_echo2(
        icmp_, exchange->event, nullptr, nullptr, address_be,
        const_cast<std::uint8_t*>(data.data()), static_cast<WORD>(data.size()), &options,
        exchange->reply.data(), static_cast<DWORD>(exchange->reply.size()), kReplyTimeoutMs);
    const DWORD error = GetLastError();
    if (count == 0 && error != ERROR_IO_PENDING) ThrowError("sending the echo request", error);
    // A reply already in the buffer (count > 0) is read like a late one; make
    // sure its event says so.
    if (count != 0) SetEvent(exchange->event);
    exchange_ = std::move(exchange);
    pending_ = true;
  }

  std::optional<std::vector<std::uint8_t>> Receive(milliseconds max_wait) override {
    // A window message cuts the wait short, so that the client's event pump
    // runs at once; the client then simply asks again until its deadline.
    if (!pending_) {
      const DWORD waited =
          MsgWaitForMultipleObjects(0, nullptr, FALSE, WaitMs(max_wait), QS_ALLINPUT);
      if (waited == WAIT_FAILED) ThrowError("waiting for ICMP messages", GetLastError());
      return std::nullopt;
    }
    const DWORD waited =
        MsgWaitForMultipleObjects(1, &exchange_->event, FALSE, WaitMs(max_wait), QS_ALLINPUT);
    if (waited == WAIT_FAILED) ThrowError("waiting for ICMP messages", GetLastError());
    if (waited != WAIT_OBJECT_0) return std::nullopt;

    // The one answer there will be: later calls only wait.
    pending_ = false;
    const auto& reply = *reinterpret_cast<const ICMP_ECHO_REPLY*>(exchange_->reply.data());
    const DWORD replies =
        Icmp().parse_replies(exchange_->reply.data(), static_cast<DWORD>(exchange_->reply.size()));
    const ULONG status = replies != 0 ? reply.Status : GetLastError();
    return MessageFor(status, reply, numbers_);
  }

  remote::IcmpFraming Framing() const override { return remote::IcmpFraming::kIcmpOnly; }

 private:
  HANDLE icmp_;
  std::unique_ptr<Exchange> exchange_;
  bool pending_ = false;       // sent, and its event not yet seen set
  std::uint8_t numbers_[4]{};  // the request's identifier and sequence, as sent
};

milliseconds MonotonicNow() {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

std::unique_ptr<remote::NameLookUp> WinIcmpNetwork::StartLookUp(const std::string& host) {
  return StartLookUpIPv4(host);
}

std::uint16_t WinIcmpNetwork::Identifier() {
  return static_cast<std::uint16_t>(GetCurrentProcessId() & 0xffff);
}

std::unique_ptr<remote::IcmpSocket> WinIcmpNetwork::Open(std::uint16_t /*identifier*/) {
  // Without the helper the probe fails like any other: the game still comes.
  if (Icmp().load_error != 0) ThrowError("loading iphlpapi.dll", Icmp().load_error);
  const HANDLE icmp = Icmp().create_file();
  if (icmp == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      throw remote::IcmpRefused("opening an ICMP handle: access denied");
    }
    ThrowError("opening an ICMP handle", error);
  }
  try {
    return std::make_unique<WinIcmpSocket>(icmp);
  } catch (...) {
    Icmp().close_handle(icmp);
    throw;
  }
}

milliseconds WinIcmpNetwork::Now() { return MonotonicNow(); }

}  // namespace quenwick::host
