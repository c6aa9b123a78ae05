/*
 * Tests the ICMP probe from its pure helpers up to the whole client. The first tests check the
 * functions that cut the host out of a URL, derive the wait, and checksum, build and classify
 * messages. The client tests then fill a Script with arrivals and failures and call Ping; the
 * scripted look-up and sockets move the script's clock forward instead of sleeping, so the
 * expected times are exact. What the client did is read back from the same Script, from the event
 * pump's counter and from the fixture's replies. The fallback tests put a TCP peer on that same
 * clock, and the last test feeds stored files to the classifier.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "remote/event_pump.h"
#include "remote/http_transport.h"
#include "remote/icmp_client.h"
#include "remote/icmp_echo.h"
#include "remote/icmp_network.h"
#include "remote/probe_host.h"
#include "tests/scripted_lookup.h"

namespace quenwick::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint16_t kIdentifier = 0x1234;
constexpr std::uint32_t kAddress = 0x0100007f;  // 127.0.0.1 in network byte order here

// An ICMP message of `type` whose sequence field holds `sequence`, least-significant
// byte first, behind a 20-byte IPv4 header unless `header` is false.
Bytes Message(std::uint8_t type, std::uint16_t sequence, bool header = true) {
  Bytes bytes;
  if (header) {
    bytes.assign(20, 0);
    // 0x45 is IPv4 with a header length of 5 words, that is 5 * 4 = 20 bytes, matching the 20
    // bytes assigned above.
    bytes[0] = 0x45;
  }
  const EchoRequest icmp = BuildEchoRequest(0xbeef, sequence, 0);
  bytes.insert(bytes.end(), icmp.begin(), icmp.end());
  // The checksum was computed for an echo request, so it no longer fits once another type is
  // written here. The classifier table below still expects verdicts by type and sequence for such
  // messages.
  bytes[header ? 20 : 0] = type;
  return bytes;
}

// Works on its own copy, so the caller's message keeps its length. A size above the current one
// would pad with zeros instead of cutting.
Bytes Prefix(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST(ExtractProbeHost, CutsSchemeAndPathOnly) {
  struct Row {
    const char* url;
    const char* host;
  };
  // The rows agree on two steps: if the lower-case http scheme occurs, drop everything through the
  // first "//", then keep what stands before the next "/". With https or upper-case HTTP nothing
  // is dropped, so the cut falls at the first slash and leaves the scheme and its colon. A port
  // stays part of the host.
  const Row rows[] = {
      {"http://host/dir/opts.txt", "host"},
      {"http://host", "host"},
      {"host/opts.txt", "host"},
      {"http://10.1.2.3/opts.txt", "10.1.2.3"},
      {"http://host:8080/opts.txt", "host:8080"},
      {"https://host/opts.txt", "https:"},
      {"HTTP://host/opts.txt", "HTTP:"},
      {"x//y http://host/opts.txt", "y http:"},  // the cut ends at the first "//" of all
      {"/opts.txt", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(ExtractProbeHost(row.url), row.host);
  }
}

TEST(EchoWaitMs, IsOneFifthOfTheBudgetClampedToInt32) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // One fifth of a second is 200 ms, so 10737418 s gives 2147483600, which still fits in 32 bits.
  // One second more would give 2147483800 and is held at 2147483647. Negative budgets become 0,
  // not a negative wait.
  const std::pair<std::int32_t, std::int32_t> rows[] = {
      {10, 2000},       {1, 200},     {0, 0},  {10737418, 2147483600},
      {10737419, kMax}, {kMax, kMax}, {-1, 0}, {std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const auto& [seconds, ms] : rows) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(EchoWaitMs(seconds), ms);
  }
}

TEST(InternetChecksum, KnownSums) {
  struct Row {
    Bytes bytes;
    std::uint16_t sum;
  };
  // The sum adds 16-bit words, high byte first, folds the carries and inverts the bits. Fifth row:
  // 0800 + 1234 + 0001 = 1a35, inverted e5ca. Last row: ffff + ffff + 0002 = 20000, which folds to
  // 0002, inverted fffd.
  const Row rows[] = {
      {{}, 0xffff},
      {{0x00, 0x01}, 0xfffe},
      {{0x01}, 0xfeff},  // odd length pads with zero
      {{0xff, 0xff}, 0x0000},
      {{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01}, 0xe5ca},
      {{0xff, 0xff, 0xff, 0xff, 0x00, 0x02}, 0xfffd},  // carries fold back in
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(InternetChecksum(row.bytes), row.sum);
  }
}

TEST(BuildEchoRequest, LaysOutFieldsLeastSignificantByteFirst) {
  const EchoRequest request = BuildEchoRequest(0x1234, kFirstEchoSequence, 0x89abcdef);
  ASSERT_EQ(request.size(), 268u);
  Bytes expected(268, 0);
  expected[0] = 8;
  expected[4] = 0x34, expected[5] = 0x12;
  // 3489 is 0x0da1, so its low byte a1 comes first.
  expected[6] = 0xa1, expected[7] = 0x0d;
  expected[20] = 0xef, expected[21] = 0xcd, expected[22] = 0xab, expected[23] = 0x89;
  // The sum has to be taken while bytes 2 and 3 are still zero, since the checksum field counts as
  // zero in its own calculation. It is then stored high byte first, unlike the other fields.
  const std::uint16_t sum = InternetChecksum(expected);
  expected[2] = static_cast<std::uint8_t>(sum >> 8), expected[3] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  // Summing a message together with its correct checksum gives 0, the usual check on the receiving
  // side.
  EXPECT_EQ(InternetChecksum(request), 0);

  // The value 3 fills bytes 20 to 23, low byte first, which leaves byte 23 zero. Text starts at
  // byte 24, so 268 - 24 = 244 of the 300 characters fit.
  const EchoRequest with_data = BuildEchoRequest(1, 2, 3, std::string(300, 'x'));
  EXPECT_EQ(with_data[23], 0);
  EXPECT_EQ(with_data[24], 'x');
  EXPECT_EQ(with_data[267], 'x');  // cut at the packet's end
  EXPECT_EQ(InternetChecksum(with_data), 0);
}

TEST(ClassifyIcmpMessage, FollowsTheReceiveTable) {
  struct Row {
    const char* name;
    Bytes bytes;
    IcmpVerdict verdict;
    // Rows that name no framing are taken as raw packets with the IPv4 header in front.
    IcmpFraming framing = IcmpFraming::kWithIpv4Header;
  };
  Bytes long_header = Message(0, kFirstEchoSequence);
  long_header[0] = 0x46;  // 24-byte header: the ICMP message now starts 4 bytes later
  long_header.insert(long_header.begin() + 20, {0, 0, 0, 0});
  Bytes claims_more = Message(0, kFirstEchoSequence);
  claims_more[0] = 0x4f;  // 60-byte header claimed, 60 + 8 bytes not there
  // A 60-byte header plus 8 bytes of ICMP needs 68 bytes, so 67 is short by a single byte.
  claims_more.resize(67);

  // The shortest message that can be classified is the header plus 8 bytes, because the sequence
  // sits in bytes 6 and 7 of the ICMP part. In the network-order row, 0xa10d is written as 0d a1;
  // reading it high byte first would give 3489 and a false match.
  std::vector<Row> rows = {
      {"echo reply, ours", Message(0, 3489), IcmpVerdict::kEcho},
      {"echo request, ours", Message(8, 3489), IcmpVerdict::kEcho},
      {"echo reply, other sequence", Message(0, 3490), IcmpVerdict::kSkip},
      {"echo reply, sequence in network order", Message(0, 0xa10d), IcmpVerdict::kSkip},
      {"timestamp, ours", Message(13, 3489), IcmpVerdict::kTimestamp},
      {"timestamp reply, ours", Message(14, 3489), IcmpVerdict::kTimestamp},
      {"timestamp, other sequence", Message(13, 1), IcmpVerdict::kSkip},
      {"options in the IPv4 header", long_header, IcmpVerdict::kEcho},
      {"header plus 8 bytes exactly", Prefix(Message(0, 3489), 28), IcmpVerdict::kEcho},
      {"empty", {}, IcmpVerdict::kTooShort},
      {"header plus 7 bytes", Prefix(Message(0, 3489), 27), IcmpVerdict::kTooShort},
      {"header length beyond the data", claims_more, IcmpVerdict::kTooShort},
      {"datagram echo reply", Message(0, 3489, false), IcmpVerdict::kEcho, IcmpFraming::kIcmpOnly},
      {"datagram of 7 bytes", Bytes(7, 0), IcmpVerdict::kTooShort, IcmpFraming::kIcmpOnly},
      {"datagram of nothing", {}, IcmpVerdict::kTooShort, IcmpFraming::kIcmpOnly},
  };
  // These carry the expected sequence and are still skipped, so here the type alone decides. The
  // client keeps waiting after a skip.
  for (int type : {3, 5, 11, 12, 15, 16, 17, 18, 30, 33, 36, 40}) {
    rows.push_back(
        {"listed type", Message(static_cast<std::uint8_t>(type), 3489), IcmpVerdict::kSkip});
  }
  // Types outside the table get a verdict of their own even when the sequence matches. It matters
  // to the client: a skipped message lets the wait go on, while a type 42 message makes Ping
  // raise.
  for (int type : {1, 2, 4, 6, 7, 9, 10, 19, 29, 37, 39, 41, 255}) {
    rows.push_back({"unlisted type", Message(static_cast<std::uint8_t>(type), 3489),
                    IcmpVerdict::kUnexpectedType});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.name << ", type " << (row.bytes.size() > 20 ? row.bytes[20] : -1));
    EXPECT_EQ(ClassifyIcmpMessage(row.bytes, kFirstEchoSequence, row.framing).verdict, row.verdict);
  }
  // The sequence compared is the one sent, not 3489 as such.
  EXPECT_EQ(ClassifyIcmpMessage(Message(0, 3489), 3490).verdict, IcmpVerdict::kSkip);
  EXPECT_EQ(ClassifyIcmpMessage(Message(0, 3490), 3490).verdict, IcmpVerdict::kEcho);
}

// --- The client over a scripted network and a manual clock.

struct Arrival {
  // An absolute time on the script's clock; the fixture's Arrive turns an offset into it.
  std::int64_t at_ms;
  Bytes bytes;
};

// Shared by reference between the test, the network and its sockets, so it must outlive them. The
// fields down to open_refused and lookup_ms are set by the test; lookup_waits and those from
// opened on record what the client did.
struct Script {
  // Starting away from zero keeps absolute and elapsed times apart, so mixing them up shows in the
  // expected values.
  std::int64_t now_ms = 50'000;
  // Receive looks at the front entry alone, so arrivals have to be added in time order; a later
  // one in front would hold back those behind it.
  std::deque<Arrival> arrivals;
  std::optional<std::string> open_error, send_error;
  bool open_refused = false;                  // no ICMP socket of either kind is allowed
  std::optional<std::int64_t> lookup_ms = 0;  // how long the look-up takes; nullopt: for ever
  std::vector<milliseconds> lookup_waits;     // every wait on the look-up

  int opened = 0;
  bool socket_open = false;
  std::vector<Bytes> sent;
  std::vector<std::uint32_t> sent_to;
  std::vector<std::int64_t> slices;  // max_wait of every Receive, ms
};

class ScriptedSocket final : public IcmpSocket {
 public:
  // The flag follows the object's lifetime, so a test can tell whether the client has released its
  // socket, also after an exception.
  explicit ScriptedSocket(Script& script) : script_(script) { script_.socket_open = true; }
  ~ScriptedSocket() override { script_.socket_open = false; }

  void Send(std::uint32_t address_be, std::span<const std::uint8_t> request) override {
    // Throws before anything is recorded, so a failed send leaves sent and sent_to empty.
    if (script_.send_error) throw IcmpError(*script_.send_error);
    script_.sent.emplace_back(request.begin(), request.end());
    script_.sent_to.push_back(address_be);
  }

  // Hands over the next arrival due within the wait, else lets the wait pass.
  std::optional<Bytes> Receive(milliseconds max_wait) override {
    script_.slices.push_back(max_wait.count());
    auto& arrivals = script_.arrivals;
    // An arrival due exactly when the wait ends still counts. With a wait of 0 this hands over
    // what is already due and nothing later.
    if (!arrivals.empty() && arrivals.front().at_ms <= script_.now_ms + max_wait.count()) {
      // An arrival may have been due before now; taking the larger value keeps the clock from
      // running backwards.
      script_.now_ms = std::max(script_.now_ms, arrivals.front().at_ms);
      Bytes bytes = std::move(arrivals.front().bytes);
      arrivals.pop_front();
      return bytes;
    }
    script_.now_ms += max_wait.count();
    return std::nullopt;
  }

  IcmpFraming Framing() const override { return IcmpFraming::kWithIpv4Header; }

 private:
  Script& script_;
};

class ScriptedNetwork final : public IcmpNetwork {
 public:
  explicit ScriptedNetwork(Script& script) : script_(script) {}
  // Resolves the one literal address the tests use. Another host yields a look-up that ends with
  // an error rather than an exception from this call.
  std::unique_ptr<NameLookUp> StartLookUp(const std::string& host) override {
    LookUpResult result;
    if (host == "127.0.0.1") {
      result.address = kAddress;
    } else {
      result.error = "cannot resolve " + host;
    }
    // Left empty when lookup_ms is empty, which stands for a look-up that never ends.
    std::optional<milliseconds> ends_at;
    if (script_.lookup_ms) ends_at = milliseconds(script_.now_ms + *script_.lookup_ms);
    // The look-up reads and moves the script's clock through callbacks that capture this object,
    // so it must not outlive the network.
    return std::make_unique<quenwick::testing::ScriptedLookUp>(
        [this] { return Now(); }, [this](milliseconds wait) { script_.now_ms += wait.count(); },
        ends_at, result, &script_.lookup_waits);
  }
  std::uint16_t Identifier() override { return kIdentifier; }
  std::unique_ptr<IcmpSocket> Open(std::uint16_t) override {
    // A general failure is thrown before the refusal is considered, and opened counts successful
    // opens only. The exception type matters: IcmpRefused is what lets a client with a transport
    // fall back to TCP.
    if (script_.open_error) throw IcmpError(*script_.open_error);
    if (script_.open_refused) throw IcmpRefused("Operation not permitted; Permission denied");
    ++script_.opened;
    return std::make_unique<ScriptedSocket>(script_);
  }
  milliseconds Now() override { return milliseconds(script_.now_ms); }

 private:
  Script& script_;
};

class CountingEventPump final : public EventPump {
 public:
  void HandlePendingEvents() override { ++processed; }
  // Turns true once the set number of turns has been handled, which lets a test end the program in
  // the middle of a wait.
  bool Ending() override { return end_after_processed > 0 && processed >= end_after_processed; }
  int processed = 0;
  int end_after_processed = 0;  // 0: never ends
};

class IcmpClientTest : public ::testing::Test {
 protected:
  IcmpClientTest() { client.host = "127.0.0.1"; }
  // Pings with `pinger`, noting the reply and when it came.
  void PingWith(IcmpClient& pinger, std::string_view buffer = {}, std::uint16_t sequence = 0) {
    const EchoReply reply = pinger.Ping(buffer, sequence);
    replies.push_back(reply);
    reply_at_ms.push_back(script.now_ms);
    // Stays false once a reply has come back with the socket still open; later pings cannot hide
    // it.
    closed_before_reply = closed_before_reply && !script.socket_open;
  }
  void Ping(std::string_view buffer = {}, std::uint16_t sequence = 0) {
    PingWith(client, buffer, sequence);
  }
  // Arrivals relative to the moment the request goes out.
  void Arrive(std::int64_t after_ms, Bytes bytes) {
    script.arrivals.push_back({script.now_ms + after_ms, std::move(bytes)});
  }
  // Reads bytes 6 and 7 of the request, low byte first. An index past the last request throws
  // instead of reading outside the list.
  std::uint16_t SentSequence(std::size_t i) const {
    return static_cast<std::uint16_t>(script.sent.at(i)[6] | script.sent.at(i)[7] << 8);
  }

  // The order of these members matters: the network refers to the script and the client to the
  // network and the pump, so each is built after what it uses.
  Script script;
  ScriptedNetwork network{script};
  CountingEventPump event_pump;
  IcmpClient client{network, event_pump};
  std::vector<EchoReply> replies;
  std::vector<std::int64_t> reply_at_ms;
  bool closed_before_reply = true;
};

// The first slice ends at 100 ms with a foreign sequence, which is dropped. The second runs
// silently to 350 ms and gives the event pump its one turn, and the third takes the match at 400
// ms.
TEST_F(IcmpClientTest, SkipsOtherSequenceThenMatches) {
  const std::int64_t start = script.now_ms;
  client.receive_timeout_ms = 2000;
  Arrive(100, Message(0, 3490));
  Arrive(400, Message(0, 3489));
  Ping();

  ASSERT_EQ(script.sent.size(), 1u);
  // The last argument is the clock at the moment of sending, which the request carries in bytes 20
  // to 23.
  const EchoRequest expected =
      BuildEchoRequest(kIdentifier, 3489, static_cast<std::uint32_t>(start));
  EXPECT_EQ(script.sent[0], Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(script.sent_to[0], kAddress);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, EchoStatus::kEcho);
  EXPECT_EQ(replies[0].sequence, 3489);
  EXPECT_EQ(reply_at_ms[0], start + 400);
  EXPECT_TRUE(closed_before_reply);
  EXPECT_EQ(event_pump.processed, 1);  // 100 to 350 ms went by without data
}

// A timestamp message with the sequence sent ends the wait as a reply with its own status, not as
// an exception. The proper echo 10 ms later is no longer read.
TEST_F(IcmpClientTest, TimestampWithOurSequenceIsAFailureStatus) {
  Arrive(10, Message(13, 3489));
  Arrive(20, Message(0, 3489));
  Ping();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, EchoStatus::kTimestamp);
}

TEST_F(IcmpClientTest, BrokenMessageRaisesWithoutReply) {
  // The 27 bytes claim a 20-byte header and are one byte short of the 28 needed; type 42 is in
  // neither group of known types. Two different verdicts, and both must raise.
  for (const Bytes& broken : {Bytes(27, 0x45), Message(42, 3489)}) {
    SCOPED_TRACE(broken.size());
    Arrive(10, Message(0, 1));  // skipped, so the raise is not merely on the first read
    Arrive(20, broken);
    Arrive(30, Message(0, 3489));
    EXPECT_THROW(Ping(), IcmpError);
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(script.socket_open);
    // The good reply at 30 ms was never read and would otherwise be waiting at the start of the
    // next round.
    script.arrivals.clear();
  }
}

TEST_F(IcmpClientTest, SilentHostTimesOutOnceWithinTheReceiveWait) {
  const std::int64_t start = script.now_ms;
  client.receive_timeout_ms = 1100;
  Ping();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, EchoStatus::kTimeOut);
  EXPECT_EQ(reply_at_ms[0], start + 1100);
  // The wait is cut into slices of at most 250 ms, and the last takes what is left: 1100 - 4 * 250
  // = 100.
  EXPECT_EQ(script.slices, (std::vector<std::int64_t>{250, 250, 250, 250, 100}));
  EXPECT_EQ(event_pump.processed, 4);  // after each silent slice but the last, which ends it
  EXPECT_TRUE(closed_before_reply);
}

TEST_F(IcmpClientTest, SkippedMessagesDoNotExtendTheWait) {
  const std::int64_t start = script.now_ms;
  client.receive_timeout_ms = 1000;
  for (int at = 40; at <= 3000; at += 40) Arrive(at, Message(3, 3489));
  // A client that began its wait afresh after each message would still be listening at 3100 ms and
  // report an echo. Messages 40 ms apart also keep each 250 ms slice from running out silently.
  Arrive(3100, Message(0, 3489));
  Ping();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, EchoStatus::kTimeOut);
  EXPECT_LE(reply_at_ms[0], start + 1000);
  EXPECT_EQ(event_pump.processed, 0);  // messages kept coming: never idle
}

TEST_F(IcmpClientTest, ZeroWaitPollsOnceRightAfterSending) {
  struct Row {
    std::int32_t timeout;
    bool reply_waiting;
    EchoStatus status;
  };
  // A negative time-out acts like 0: one poll with no waiting, which still finds a reply that is
  // already there.
  for (const Row& row : {Row{0, true, EchoStatus::kEcho}, Row{0, false, EchoStatus::kTimeOut},
                         Row{-5, false, EchoStatus::kTimeOut}}) {
    SCOPED_TRACE(::testing::Message() << row.timeout << (row.reply_waiting ? " with reply" : ""));
    script.slices.clear();
    replies.clear();
    client.receive_timeout_ms = row.timeout;
    // The number moves on after each of these rounds, time-outs included, so the message is built
    // with the one the next Ping will send.
    if (row.reply_waiting) Arrive(0, Message(0, client.SequenceNumber()));
    Arrive(1, Message(0, client.SequenceNumber()));  // a moment too late
    Ping();
    EXPECT_EQ(script.slices, std::vector<std::int64_t>{0});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, row.status);
    script.arrivals.clear();
  }
}

// Two silent slices of 250 ms bring the pump to its limit, and the wait stops at 500 ms, well
// before the reply at 2000 ms. Neither a reply nor a time-out is reported.
TEST_F(IcmpClientTest, EndingDuringTheWaitAborts) {
  event_pump.end_after_processed = 2;
  client.receive_timeout_ms = 3000;
  Arrive(2000, Message(0, 3489));
  EXPECT_THROW(Ping(), WaitAborted);
  EXPECT_EQ(script.slices.size(), 2u);
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(script.socket_open);
  EXPECT_EQ(client.SequenceNumber(), 3489);  // not a normal end
}

TEST_F(IcmpClientTest, FailuresBeforeTheWaitRaiseWithoutReply) {
  struct Row {
    const char* name;
    const char* host;
    std::optional<std::string> open_error, send_error;
    int opened;
  };
  // The opened column shows the order of steps: the look-up comes before the socket, the socket
  // before the send. When the send fails the socket had been opened and must be closed again.
  const Row rows[] = {
      {"unresolvable host", "host:8080", std::nullopt, std::nullopt, 0},
      {"socket refused", "127.0.0.1", "socket refused", std::nullopt, 0},
      {"send fails", "127.0.0.1", std::nullopt, "no route", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A script, network and client for each row, so nothing recorded by one failure counts in the
    // next.
    Script fresh;
    fresh.open_error = row.open_error;
    fresh.send_error = row.send_error;
    ScriptedNetwork fresh_network(fresh);
    IcmpClient fresh_client(fresh_network, event_pump);
    fresh_client.host = row.host;
    EXPECT_THROW(PingWith(fresh_client), IcmpError);
    EXPECT_EQ(fresh.opened, row.opened);
    EXPECT_TRUE(fresh.sent.empty());
    EXPECT_TRUE(fresh.slices.empty());
    EXPECT_FALSE(fresh.socket_open);
    EXPECT_TRUE(replies.empty());
  }
}

TEST_F(IcmpClientTest, UnansweredLookUpFailsTheProbeAtTheEndOfItsWait) {
  // A name server that never answers holds neither the window nor the probe:
  // events are handled between the slices, and the wait ends the probe.
  const std::int64_t start = script.now_ms;
  script.lookup_ms = std::nullopt;
  client.receive_timeout_ms = 1100;
  // A wait used up by the look-up raises, whereas a resolved host that stays silent gives a
  // kTimeOut reply.
  EXPECT_THROW(Ping(), IcmpError);
  EXPECT_EQ(script.now_ms, start + 1100);
  EXPECT_EQ(script.lookup_waits, (std::vector<milliseconds>{250ms, 250ms, 250ms, 250ms, 100ms}));
  EXPECT_EQ(event_pump.processed, 4);
  EXPECT_EQ(script.opened, 0);
  EXPECT_TRUE(replies.empty());

  // The launcher begins to end during the look-up: the wait stops there.
  event_pump.processed = 0;
  event_pump.end_after_processed = 2;
  client.receive_timeout_ms = 3000;
  EXPECT_THROW(Ping(), WaitAborted);
  EXPECT_EQ(event_pump.processed, 2);
  EXPECT_EQ(script.opened, 0);
}

TEST_F(IcmpClientTest, LookUpAndEchoShareOneWait) {
  struct Row {
    std::int64_t echo_at_ms;  // after the call; the look-up takes 700 ms of the 1000
    EchoStatus status;
    std::int64_t reply_at_ms;
  };
  // The look-up leaves 300 of the 1000 ms for the echo. A reply at 900 ms is in time; one at 1100
  // ms is not, and the time-out comes at 1000 ms, not 700 + 1000.
  for (const Row& row : {Row{900, EchoStatus::kEcho, 900}, Row{1100, EchoStatus::kTimeOut, 1000}}) {
    SCOPED_TRACE(row.echo_at_ms);
    replies.clear();
    reply_at_ms.clear();
    script.arrivals.clear();
    const std::int64_t start = script.now_ms;
    script.lookup_ms = 700;
    client.receive_timeout_ms = 1000;
    Arrive(row.echo_at_ms, Message(0, client.SequenceNumber()));
    Ping();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, row.status);
    EXPECT_EQ(reply_at_ms[0], start + row.reply_at_ms);
  }
}

// The number sent stays at 3490 after the raise, so the next unnumbered ping would use it again. A
// sequence given by the caller replaces it and becomes the new base, hence 7001 after 7000.
// Passing 0 means the client's own number.
TEST_F(IcmpClientTest, SequenceAdvancesAfterEachNormalEnd) {
  client.receive_timeout_ms = 500;
  Ping();  // times out: still a normal end
  Arrive(10, Bytes(3, 0));
  EXPECT_THROW(Ping(), IcmpError);  // raised: no advance
  Arrive(10, Message(0, 7000));
  Ping({}, 7000);
  Ping();
  ASSERT_EQ(script.sent.size(), 4u);
  EXPECT_EQ(SentSequence(0), 3489);
  EXPECT_EQ(SentSequence(1), 3490);
  EXPECT_EQ(SentSequence(2), 7000);
  EXPECT_EQ(SentSequence(3), 7001);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].status, EchoStatus::kEcho);
}

// --- The stand-in connection when no ICMP socket is allowed.

// A TCP peer on the script's clock: it accepts after `accept_after_ms`,
// refuses, or stays silent; or no socket can be made at all.
struct TcpPeer {
  // With kNoSocket, StartConnect returns null; the other outcomes are played out in WaitConnected.
  enum Outcome { kAccepts, kRefuses, kSilent, kNoSocket } outcome = kAccepts;
  // Counted from StartConnect, not from the start of the test.
  std::int64_t accept_after_ms = 0;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint32_t> addresses;
  std::vector<std::int64_t> waits;  // every WaitConnected, ms
  bool stream_open = false;
};

class ScriptedTcp final : public TcpTransport {
 public:
  ScriptedTcp(Script& script, TcpPeer& peer) : script_(script), peer_(peer) {}
  std::unique_ptr<NameLookUp> StartLookUp(const std::string&) override {
    return std::make_unique<EndedLookUp>(kAddress);
  }
  std::unique_ptr<TcpStream> StartConnect(std::uint32_t ipv4, std::uint16_t port) override {
    // Recorded before the outcome is looked at, so an attempt that gets no socket is still listed.
    peer_.ports.push_back(port);
    peer_.addresses.push_back(ipv4);
    if (peer_.outcome == TcpPeer::kNoSocket) return nullptr;
    return std::make_unique<Stream>(script_, peer_, script_.now_ms + peer_.accept_after_ms);
  }
  std::chrono::steady_clock::time_point Now() override {
    // Built from the script's clock, so the transport and the ICMP side agree on how much of the
    // wait is gone.
    return std::chrono::steady_clock::time_point(milliseconds(script_.now_ms));
  }

 private:
  class Stream final : public TcpStream {
   public:
    Stream(Script& script, TcpPeer& peer, std::int64_t accept_at)
        : script_(script), peer_(peer), accept_at_(accept_at) {
      peer_.stream_open = true;
    }
    ~Stream() override { peer_.stream_open = false; }
    // A refusal comes at once and leaves the clock alone. An accept due by the end of the slice
    // moves the clock to that moment; otherwise the whole slice passes and the connection stays
    // pending.
    Connect WaitConnected(milliseconds wait) override {
      peer_.waits.push_back(wait.count());
      if (peer_.outcome == TcpPeer::kRefuses) return Connect::kFailed;
      if (peer_.outcome == TcpPeer::kAccepts && accept_at_ <= script_.now_ms + wait.count()) {
        script_.now_ms = std::max(script_.now_ms, accept_at_);
        return Connect::kConnected;
      }
      script_.now_ms += wait.count();
      return Connect::kPending;
    }
    // Sending and reading fail here, so a probe can succeed only by connecting.
    bool SendAll(std::string_view) override { return false; }
    Received Receive(milliseconds, std::span<char>) override { return {Read::kError, 0}; }

   private:
    Script& script_;
    TcpPeer& peer_;
    std::int64_t accept_at_;
  };

  Script& script_;
  TcpPeer& peer_;
};

// Adds a second client that has a TCP transport. The inherited client has none, so the two can be
// compared under the same refusal of ICMP sockets.
class IcmpFallbackTest : public IcmpClientTest {
 protected:
  IcmpFallbackTest() {
    script.open_refused = true;
    with_fallback.host = "127.0.0.1";
  }
  TcpPeer peer;
  ScriptedTcp tcp{script, peer};
  IcmpClient with_fallback{network, event_pump, &tcp};
};

TEST_F(IcmpFallbackTest, ConnectionStandsInForTheEchoWithinTheSameWait) {
  struct Row {
    const char* name;
    TcpPeer::Outcome outcome;
    std::int64_t accept_after_ms;
    std::int32_t timeout;
    EchoStatus status;
    std::int64_t reply_after_ms;
    std::vector<std::int64_t> waits;
    int processed;  // turns of the event pump: none after the slice that ends the wait
  };
  // An accept at 300 ms costs one silent slice, one turn of the pump and part of a second slice. A
  // refusal and a missing socket both end as kTimeOut at once, without using up the wait.
  const Row rows[] = {
      {"accepts at 300 ms", TcpPeer::kAccepts, 300, 2000, EchoStatus::kEcho, 300, {250, 250}, 1},
      {"accepts too late",
       TcpPeer::kAccepts,
       1200,
       1100,
       EchoStatus::kTimeOut,
       1100,
       {250, 250, 250, 250, 100},
       4},
      {"silent",
       TcpPeer::kSilent,
       0,
       1100,
       EchoStatus::kTimeOut,
       1100,
       {250, 250, 250, 250, 100},
       4},
      {"refuses: no answer, at once",
       TcpPeer::kRefuses,
       0,
       2000,
       EchoStatus::kTimeOut,
       0,
       {250},
       0},
      {"no socket", TcpPeer::kNoSocket, 0, 2000, EchoStatus::kTimeOut, 0, {}, 0},
      {"zero wait, already accepted", TcpPeer::kAccepts, 0, 0, EchoStatus::kEcho, 0, {0}, 0},
      {"zero wait, pending", TcpPeer::kSilent, 0, 0, EchoStatus::kTimeOut, 0, {0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned in place because the transport holds a reference to this very object; it also
    // clears the ports, addresses and waits of the previous row.
    peer = TcpPeer{};
    peer.outcome = row.outcome;
    peer.accept_after_ms = row.accept_after_ms;
    replies.clear();
    reply_at_ms.clear();
    event_pump.processed = 0;
    const std::uint16_t sequence = with_fallback.SequenceNumber();
    const std::int64_t start = script.now_ms;
    with_fallback.receive_timeout_ms = row.timeout;
    PingWith(with_fallback);

    EXPECT_EQ(peer.ports, std::vector<std::uint16_t>{80});
    EXPECT_EQ(peer.addresses, std::vector<std::uint32_t>{kAddress});
    EXPECT_EQ(peer.waits, row.waits);
    EXPECT_EQ(event_pump.processed, row.processed);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, row.status);
    EXPECT_EQ(replies[0].sequence, sequence);
    EXPECT_EQ(reply_at_ms[0], start + row.reply_after_ms);
    EXPECT_FALSE(peer.stream_open);
    EXPECT_EQ(with_fallback.SequenceNumber(), static_cast<std::uint16_t>(sequence + 1));
    EXPECT_TRUE(script.sent.empty());  // no echo request went out
  }
}

TEST_F(IcmpFallbackTest, EndingDuringTheConnectionAborts) {
  peer.outcome = TcpPeer::kSilent;
  event_pump.end_after_processed = 2;
  with_fallback.receive_timeout_ms = 3000;
  EXPECT_THROW(PingWith(with_fallback), WaitAborted);
  EXPECT_EQ(peer.waits.size(), 2u);
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(peer.stream_open);
}

TEST_F(IcmpFallbackTest, OnlyARefusalOfEveryIcmpSocketFallsBack) {
  // Another failure to open is a failed probe, as before.
  script.open_refused = false;
  script.open_error = "Address family not supported by protocol";
  EXPECT_THROW(PingWith(with_fallback), IcmpError);
  // Without a transport to fall back on, the refusal is the probe's failure.
  script.open_error.reset();
  script.open_refused = true;
  EXPECT_THROW(Ping(), IcmpRefused);
  // A probe host that does not resolve is not connected to either.
  with_fallback.host = "host:8080";
  EXPECT_THROW(PingWith(with_fallback), IcmpError);
  EXPECT_TRUE(peer.ports.empty());
  EXPECT_TRUE(replies.empty());
}

TEST(IcmpCorpus, ReplaysThroughTheClassifier) {
  // The macro is joined to the text after it, so the build has to define it as a string literal.
  const std::filesystem::path dir = QUENWICK_CORPUS_DIR "/icmp";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // An exact-size heap copy, so a read past the end trips AddressSanitizer.
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const std::span<const std::uint8_t> view(copy.get(), bytes.size());
    // Each file goes through both framings, because the same bytes take different paths with and
    // without an IPv4 header.
    for (const auto framing : {IcmpFraming::kWithIpv4Header, IcmpFraming::kIcmpOnly}) {
      const ClassifiedIcmp classified = ClassifyIcmpMessage(view, kFirstEchoSequence, framing);
      // The verdict may be any of the known ones; what is ruled out is a value that ToString has
      // no name for.
      EXPECT_STRNE(ToString(classified.verdict), "unknown ICMP verdict");
    }
  }
  // An empty folder would otherwise pass without having checked anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quenwick::remote
