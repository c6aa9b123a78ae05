/*
 * Checks an HTTP client from the inside out: URL splitting and request bytes first, then the
 * response reader on literal byte strings, then the client against a scripted in-memory network.
 * For the reader, Read parses an input twice, in one piece and byte by byte, and ExpectBody or
 * ExpectFailure judges the outcome. For the client, a test fills net.script with what the peer
 * does, calls Get or FailureOf, and then compares what the fake network and the event pump
 * recorded. Time limits are checked on the network's own clock, net.now, and by counting wait
 * slices.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "remote/http_client.h"
#include "remote/http_request.h"
#include "remote/http_response.h"
#include "tests/http_fake_network.h"

namespace quenwick::remote {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Close;
using testing::CountingEventPump;
using testing::FakeNetwork;
using testing::Reset;
using testing::Send;
using testing::Silence;
using Progress = HttpResponseReader::Progress;

// Spells the request out a second time instead of calling BuildGetRequest, so a change to the
// builder shows up as a mismatch with net.received. Header order and spacing count, because the
// whole string is compared.
std::string RequestFor(const std::string& host, const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\n"
         "Content-Type: text/html\r\n"
         "Host: " +
         host +
         "\r\n"
         "Accept: text/html, */*\r\n"
         "Accept-Encoding: identity\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n";
}

TEST(HttpRequest, TargetAndHostFromUrl) {
  struct Row {
    const char* url;
    const char* host;
    const char* target;
  };
  // Backslashes turn into slashes, an empty path becomes "/", and everything from "#" on is
  // dropped. The query stays in the target, and so does a raw space: "/dir/opts.txt?v=2&x=a b"
  // goes through unchanged.
  const Row rows[] = {
      {"http://opts.example/dir/opts.txt?v=2&x=a b", "opts.example", "/dir/opts.txt?v=2&x=a b"},
      {"http://opts.example", "opts.example", "/"},
      {"http://opts.example/dir\\sub\\opts.txt", "opts.example", "/dir/sub/opts.txt"},
      {"http://opts.example/opts.txt?q=1#part", "opts.example", "/opts.txt?q=1"},
      {"http://opts.example#part", "opts.example", "/"},
      {"http://opts.example/%41%20", "opts.example", "/%41%20"},  // sent as written
      // A port or user information stays in the host and fails the look-up.
      {"http://opts.example:80/o.txt", "opts.example:80", "/o.txt"},
      {"http://me@opts.example/o.txt", "me@opts.example", "/o.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto url = ParseHttpUrl(row.url);
    // The ASSERT guards the dereferences below against an empty optional. It also leaves the test
    // at the first bad row, so later rows are not reported.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->target, row.target);
  }
}

TEST(HttpRequest, RefusesWhatIsNoHttpAddressOrCannotGoOnTheWire) {
  for (std::string url :
       {"https://opts.example/o.txt"s, "opts.example/o.txt"s, "HTTP://opts.example/"s,
        "ftp://opts.example/"s, "http://"s, "http:///o.txt"s, ""s,
        "http://opts.example/o.txt\r\nX-Evil: 1"s, "http://opts.example\n/"s,
        "http://opts.example/a\0b"s, "http://opts.example/caf\xC3\xA9"s}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseHttpUrl(url).has_value());
  }
}

TEST(HttpRequest, ExactBytes) {
  EXPECT_EQ(BuildGetRequest("opts.example", "/dir/opts.txt?v=2"),
            "GET /dir/opts.txt?v=2 HTTP/1.1\r\n"
            "Content-Type: text/html\r\n"
            "Host: opts.example\r\n"
            "Accept: text/html, */*\r\n"
            "Accept-Encoding: identity\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
}

// The reader must come to the same end however the bytes are split: whole, and
// one byte at a time.
struct ReadResult {
  Progress progress;
  // Has a meaning only when progress is kFailed, which is why Read compares it only then.
  HttpFailure failure;
  std::string text;
  bool keep_alive;
};

// Feeds the bytes in steps of `piece`, which must not be zero or the loop would never end; substr
// shortens the last step. Feeding goes on after the reader has finished, so surplus bytes must not
// change a result already reached. Empty input causes no Feed at all, only the optional FeedEnd.
ReadResult ReadOnce(const std::string& bytes, bool peer_closes, std::size_t piece) {
  HttpResponseReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(std::string_view(bytes).substr(at, piece));
  }
  if (peer_closes) reader.FeedEnd();
  return {reader.progress(), reader.failure(), reader.text(), reader.keep_alive()};
}

ReadResult Read(const std::string& bytes, bool peer_closes = true) {
  // One more than the size gives a single step that covers everything and keeps the step above
  // zero for empty input.
  ReadResult whole = ReadOnce(bytes, peer_closes, bytes.size() + 1);
  ReadResult bytewise = ReadOnce(bytes, peer_closes, 1);
  EXPECT_EQ(whole.progress, bytewise.progress);
  EXPECT_EQ(whole.text, bytewise.text);
  if (whole.progress == Progress::kFailed) {
    EXPECT_EQ(whole.failure, bytewise.failure);
  }
  // The two runs are compared on progress, text and failure, but not on keep_alive; the caller
  // sees the value from the unsplit run.
  return whole;
}

// The ASSERT returns from this helper only, so a table loop that calls it carries on with its next
// row.
void ExpectBody(const ReadResult& result, const std::string& text) {
  ASSERT_EQ(result.progress, Progress::kDone) << ToString(result.failure);
  EXPECT_EQ(result.text, text);
}

void ExpectFailure(const ReadResult& result, HttpFailure failure) {
  // The text is printed on a mismatch because a reader that wrongly finished has no failure to
  // show.
  ASSERT_EQ(result.progress, Progress::kFailed) << "text: " << result.text;
  EXPECT_EQ(result.failure, failure) << ToString(result.failure);
}

TEST(HttpResponse, StatusTable) {
  struct Row {
    std::string head;
    // Empty when the row must fail; only then is `failure` looked at.
    std::optional<std::string> body;
    HttpFailure failure;
  };
  // Appended to each head, so it ends the header block and supplies the four body bytes. A head
  // that brings its own "Content-Length: 5" therefore ends up with 5 and 4, and the disagreement
  // makes it malformed.
  const std::string body_headers = "Content-Length: 4\r\n\r\nbody";
  // A Location header turns 200 and 204 into a redirect, but 201 still delivers its body. 302 and
  // 307 count as redirects, the latter here even without a Location, while 304 is an ordinary
  // status failure. Interim 100 answers are skipped with their headers until the final status line
  // arrives.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\n", "body", {}},
      {"HTTP/1.0 203 Non-Authoritative\r\n", "body", {}},
      {"HTTP/1.1 201 Created\r\nLocation: /new\r\n", "body", {}},
      {"HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       "body",
       {}},
      {"HTTP/1.1 200 OK\r\nLocation: http://elsewhere/\r\n", {}, HttpFailure::kRedirect},
      {"HTTP/1.1 204 No Content\r\nlocation: /x\r\n", {}, HttpFailure::kRedirect},
      {"HTTP/1.1 302 Found\r\nLocation: /other\r\n", {}, HttpFailure::kRedirect},
      {"HTTP/1.1 307 Temporary Redirect\r\n", {}, HttpFailure::kRedirect},
      {"HTTP/1.1 304 Not Modified\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 101 Switching Protocols\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 401 Unauthorized\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 404 Not Found\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 500 Internal Server Error\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 999 Odd\r\n", {}, HttpFailure::kStatus},
      {"HTTP/1.1 20 OK\r\n", {}, HttpFailure::kMalformed},
      {"HTTP/1.1 2000 OK\r\n", {}, HttpFailure::kMalformed},
      {"ICY 200 OK\r\n", {}, HttpFailure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n", {}, HttpFailure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n", {}, HttpFailure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", {}, HttpFailure::kMalformed},  // disagrees
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head);
    auto result = Read(row.head + body_headers);
    if (row.body) {
      ExpectBody(result, *row.body);
    } else {
      ExpectFailure(result, row.failure);
    }
  }
  // 204 carries no body even when bytes follow.
  ExpectBody(Read("HTTP/1.1 204 No Content\r\n\r\nleftover", false), "");
}

TEST(HttpResponse, BodyFraming) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  // Chunked framing wins over Content-Length: in the gzip row the length of 1 is ignored, "6"
  // takes the six bytes "line\r\n", "A " takes ten digits, and the trailer is dropped. Naming gzip
  // before chunked does not cause any unpacking. Equal repeated lengths such as "3, 3" count as
  // one, and bytes beyond the stated length are left out of the text.
  const Row rows[] = {
      // LF alone ends lines too; a lone CR inside a line stays in it.
      {"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", "abc"},
      {"HTTP/1.1 200 OK\r\n\r\nline 1\r\nline 2\r\n", "line 1\r\nline 2\r\n"},  // until close
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, ChUnKeD\r\nContent-Length: 1\r\n\r\n"
       "6;name=\"v\"\r\nline\r\n\r\nA \r\n1234567890\r\n0\r\nX-Trailer: t\r\n\r\n",
       "line\r\n1234567890"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", "abc"},
      // obs-fold continues the previous header; a line without a colon is noise.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n "
       "chunked\r\nnoise\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "hi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    ExpectBody(Read(row.bytes), row.text);
  }
}

TEST(HttpResponse, TruncatedOrBrokenBodyIsRefused) {
  struct Row {
    std::string bytes;
    HttpFailure failure;
  };
  // A close before the promised end gives kClosed: "only five" is 9 bytes of 10, and chunk size
  // "a" promises ten bytes but brings three. A complete chunk without the final zero chunk is cut
  // short as well. Wrong framing gives kMalformed, as in "abcd" after size 3, where a line end is
  // due in place of the "d".
  const Row rows[] = {
      {"", HttpFailure::kClosed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", HttpFailure::kClosed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly five", HttpFailure::kClosed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\ncut", HttpFailure::kClosed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", HttpFailure::kClosed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       HttpFailure::kMalformed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HttpFailure::kMalformed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n",
       HttpFailure::kMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    ExpectFailure(Read(row.bytes), row.failure);
  }
  // The chunked body is whole at its last chunk; only trailers were cut.
  ExpectBody(Read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: 1"),
             "ok");
}

TEST(HttpResponse, LimitsHoldAgainstEndlessInput) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    std::string name;
    std::string head;
    std::string repeat;
  };
  // Each head brings the reader into one state, and `repeat` is input that keeps it there without
  // ever completing the message. Together the rows require a bound on every such state, not just
  // on the body.
  const Row rows[] = {
      {"endless header", "HTTP/1.1 200 OK\r\nX: ", "a"},
      {"endless headers", "HTTP/1.1 200 OK\r\n", "X-Header: value\r\n"},
      {"endless 100s", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"endless status line", "HTTP/1.1 200 ", "O"},
      {"endless close-delimited body", "HTTP/1.1 200 OK\r\n\r\n", "0123456789abcdef"},
      {"endless chunks", chunked, "1\r\nx\r\n"},
      {"endless chunk extension", chunked + "1;", "e"},
      {"endless chunk size", chunked, "0"},
      {"endless trailers", chunked + "0\r\n", "X: y\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponseReader reader;
    reader.Feed(row.head);
    // Built from whole repeats, so units are never torn at a block's edge: the 17-byte "X-Header:
    // value\r\n" is added 241 times and gives 4097 bytes.
    std::string block;
    while (block.size() < 4096) block += row.repeat;
    // Bounds the loop. A reader that never gave up would otherwise hang the test; this way it
    // reaches the ASSERT below while still at kNeedMore.
    std::size_t fed = 0;
    // Far beyond every limit; the reader must give up on its own.
    while (reader.progress() == Progress::kNeedMore && fed < 8 * kMaxHttpBodyBytes) {
      reader.Feed(block);
      fed += block.size();
    }
    ASSERT_EQ(reader.progress(), Progress::kFailed);
    EXPECT_EQ(reader.failure(), HttpFailure::kTooLarge);
  }
  // 1048577 is 2^20 + 1, and the 26-digit number does not fit in 64 bits, so the length parser has
  // to notice overflow instead of wrapping to a small value. The peer does not close here: the
  // announced length alone must bring the refusal, before any body byte arrives.
  for (std::string length : {"1048577", "99999999999999999999999999"}) {
    SCOPED_TRACE(length);
    ExpectFailure(Read("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n", false),
                  HttpFailure::kTooLarge);
  }
  // The same two cases in hexadecimal chunk sizes: 100001 is again 1048577, and 24 digits of f
  // need 96 bits.
  for (std::string size : {"100001", "ffffffffffffffffffffffff"}) {
    SCOPED_TRACE(size);
    ExpectFailure(Read(chunked + size + "\r\n", false), HttpFailure::kTooLarge);
  }
  // Exactly at the limit is still an answer.
  std::string most(kMaxHttpBodyBytes, 'x');
  // A body without a stated length is complete only at the close, hence `true`. ReadOnce is called
  // directly, in steps of 64 KiB, so the bytewise run of Read does not take place for this large
  // input.
  auto at_limit = ReadOnce("HTTP/1.1 200 OK\r\n\r\n" + most, true, 65536);
  EXPECT_EQ(at_limit.progress, Progress::kDone);
  EXPECT_EQ(at_limit.text.size(), kMaxHttpBodyBytes);
}

TEST(HttpResponse, CharsetDecoding) {
  struct Row {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // The expected text is UTF-8. Without a usable charset each byte is taken as ISO-8859-1, so E9
  // becomes C3 A9 and 80 becomes C2 80, whereas windows-1252 turns 80 into the euro sign, E2 82
  // AC. The fallback covers the whole body once decoding fails: "Caf\xC3" ends in an unfinished
  // UTF-8 sequence, and its C3 comes out as C3 83. The name "utf-8//IGNORE" must not reach iconv
  // as an option, which would drop the bad byte.
  const Row rows[] = {
      {"text/plain; charset=utf-8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"text/plain;Charset=\"UTF-8\"", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"text/plain; format=flowed; CHARSET = utf8 ", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"", "Caf\xE9", "Caf\xC3\xA9"},
      {"text/plain", "\x80\xFF", "\xC2\x80\xC3\xBF"},
      {"text/plain; charset=ISO-8859-1", "Caf\xE9", "Caf\xC3\xA9"},
      {"text/plain; charset=latin1", "\x80", "\xC2\x80"},
      {"text/plain; charset=windows-1252", "\x80 Caf\xE9", "\xE2\x82\xAC Caf\xC3\xA9"},
      {"text/plain; charset=x-no-such-set", "Caf\xE9", "Caf\xC3\xA9"},
      {"text/plain; charset=\"utf-8//IGNORE\"", "Caf\xE9", "Caf\xC3\xA9"},
      // Not UTF-8 after all: every byte read as ISO-8859-1.
      {"text/plain; charset=utf-8", "Caf\xE9", "Caf\xC3\xA9"},
      {"text/plain; charset=utf-8", "Caf\xC3", "Caf\xC3\x83"},
      // A byte-order mark stays, also where iconv would swallow it.
      {"text/plain; charset=utf-8", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
      {"text/plain; charset=UTF-16", "\xFF\xFEo\0k\0"s, "\xEF\xBB\xBFok"},
      {"text/plain; charset=utf-16", "\xFE\xFF\0o\0k"s, "\xEF\xBB\xBFok"},
      // Without a mark UTF-16 is little-endian; a stated order holds as stated.
      {"text/plain; charset=utf-16", "o\0k\0"s, "ok"},
      {"text/plain; charset=UTF-16LE", "o\0k\0"s, "ok"},
      {"text/plain; charset=utf-16be", "\0o\0k"s, "ok"},
      // Invalid in the named set: a lone surrogate, a byte beyond ASCII.
      {"text/plain; charset=utf-16le", "\0\xD8"s, "\0\xC3\x98"s},
      {"text/plain; charset=us-ascii", "a\x80", "a\xC2\x80"},
      // Sets of other scripts, by IANA name and alias alike.
      {"text/plain; charset=ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"text/plain; charset=windows-1251", "\xC0", "\xD0\x90"},
      {"text/plain; charset=KOI8-R", "\xC1", "\xD0\xB0"},
      {"text/plain; charset=csKOI8R", "\xC1", "\xD0\xB0"},
      {"text/plain; charset=Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
      {"text/plain; charset=euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    std::string head = "HTTP/1.1 200 OK\r\n";
    // An empty content_type sends no header at all, which is a different case from a header that
    // lacks a charset.
    if (!row.content_type.empty()) head += "Content-Type: " + row.content_type + "\r\n";
    // The length counts raw bytes before decoding, including the NULs of the UTF-16 rows, which
    // the s suffix keeps in the strings.
    ExpectBody(
        Read(head + "Content-Length: " + std::to_string(row.body.size()) + "\r\n\r\n" + row.body),
        row.text);
  }
}

TEST(HttpResponse, ConnectionKeptUnlessClosed) {
  struct Row {
    std::string bytes;
    bool peer_closes;
    bool keep_alive;
  };
  // "close" is matched as a whole list item in any case: "CLOSE" and "Upgrade, close" end the
  // connection, "closed" does not. Where peer_closes is false the reader must finish by the length
  // alone. The last row has no length, so its body needs the close, and a closed connection cannot
  // be kept.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, true},
      {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 1\r\n\r\nx", false, false},
      {"HTTP/1.1 200 OK\r\nconnection: Upgrade, close\r\nContent-Length: 1\r\n\r\nx", false, false},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 1\r\n\r\nx", false, true},
      {"HTTP/1.1 200 OK\r\n\r\nx", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto result = Read(row.bytes, row.peer_closes);
    ExpectBody(result, "x");
    EXPECT_EQ(result.keep_alive, row.keep_alive);
  }
}

TEST(HttpResponse, ReplaysHostileCorpus) {
  // The adjacent literals are joined at compile time, so QUENWICK_CORPUS_DIR has to be defined as
  // a quoted string.
  const std::filesystem::path folder = QUENWICK_CORPUS_DIR "/http";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named bytes.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // No particular outcome is expected of a corpus file, but Read still requires the whole and
    // bytewise runs to agree.
    auto result = Read(bytes);
    EXPECT_NE(result.progress, Progress::kNeedMore);  // the peer closed: always an end
    // Decoding to UTF-8 can lengthen a body, for example from one byte to three for the
    // windows-1252 euro sign, so the text gets a multiple of the body limit.
    EXPECT_LE(result.text.size(), 4 * kMaxHttpBodyBytes);
    ++files;
  }
  // Without this an empty folder would pass, since the loop would have checked nothing.
  EXPECT_GT(files, 0);
}

// The client against the in-memory network.
class HttpClientTest : public ::testing::Test {
 protected:
  std::string Get(const std::string& url = "http://opts.example/opts.txt") {
    return client.Get(url);
  }
  // Turns the expected HttpError into its failure code. Exceptions that are not an HttpError pass
  // through and fail the test.
  HttpFailure FailureOf(const std::string& url = "http://opts.example/opts.txt") {
    try {
      client.Get(url);
    } catch (const HttpError& error) {
      return error.failure();
    }
    // Records the failure before returning, so the value below is only a filler: even a test that
    // expects kBadUrl cannot pass by way of it.
    ADD_FAILURE() << "Get succeeded";
    return HttpFailure::kBadUrl;
  }

  // The order of these members matters. They are constructed from top to bottom and destroyed in
  // reverse, so the client, which works with the network and the pump, is built last and goes
  // first. GoogleTest makes a new fixture for each test, so counters, clock and connection do not
  // carry over.
  FakeNetwork net;
  CountingEventPump event_pump;
  HttpClient client{net, event_pump};
};

TEST_F(HttpClientTest, SendsTheRequestToPort80AndReturnsTheBody) {
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")};
  EXPECT_EQ(Get("http://opts.example/dir\\opts.txt?a=1#frag"), "hello");
  // Comparing all received bytes also proves that nothing besides this one request was sent.
  EXPECT_EQ(net.received, RequestFor("opts.example", "/dir/opts.txt?a=1"));
  EXPECT_EQ(net.port, 80);
}

TEST_F(HttpClientTest, BadUrlOrUnknownHostMakesNoConnection) {
  EXPECT_EQ(FailureOf("https://opts.example/opts.txt"), HttpFailure::kBadUrl);
  EXPECT_EQ(FailureOf("opts.example/opts.txt"), HttpFailure::kBadUrl);
  // The port is not split off, so "opts.example:80" is looked up as a host name and not found.
  // That is a look-up failure, not a bad URL.
  EXPECT_EQ(FailureOf("http://opts.example:80/opts.txt"), HttpFailure::kLookup);
  EXPECT_EQ(FailureOf("http://no-such.example/"), HttpFailure::kLookup);
  EXPECT_EQ(net.connects, 0);
}

TEST_F(HttpClientTest, ConnectWaitsInSlicesHandlingEvents) {
  net.connect_pending_slices = 3;
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
  EXPECT_EQ(Get(), "ok");
  EXPECT_EQ(event_pump.calls, 3);  // three slices; the body block ends the answer
  // The slice length is the longest time that events can be left waiting during a connect.
  for (auto wait : net.connect_waits) EXPECT_LE(wait, 125ms);
}

TEST_F(HttpClientTest, ConnectGivesUpAfter120Seconds) {
  // With -1 the fake connect stays pending, so only the client's own limit can end the attempt.
  net.connect_pending_slices = -1;
  EXPECT_EQ(FailureOf(), HttpFailure::kConnect);
  EXPECT_EQ(net.now.time_since_epoch(), 120000ms);
  // 120000 ms in slices of 125 ms makes 960 rounds of event handling, one for each slice.
  EXPECT_EQ(event_pump.calls, 120000 / 125);
  EXPECT_TRUE(net.received.empty());
}

TEST_F(HttpClientTest, LookUpCountsAgainstTheConnectionLimit) {
  // A name server that never answers: events are handled between the slices,
  // and the look-up is given up when the connection limit is reached.
  net.lookup_takes = std::nullopt;
  EXPECT_EQ(FailureOf(), HttpFailure::kLookup);
  EXPECT_EQ(net.now.time_since_epoch(), 120000ms);
  // One fewer than the 960 slices, so 959: events are handled between slices, and the last slice
  // ends in giving up.
  EXPECT_EQ(event_pump.calls, 120000 / 125 - 1);
  for (auto wait : net.lookup_waits) EXPECT_LE(wait, 125ms);
  EXPECT_EQ(net.connects, 0);

  // One that answers after 100 s leaves the attempt the other 20.
  net.lookup_takes = 100000ms;
  net.connect_pending_slices = -1;
  EXPECT_EQ(FailureOf(), HttpFailure::kConnect);
  // The clock runs on from the first call's 120000 ms. The second call adds 100000 ms of look-up
  // and 20000 ms of connecting, which shows that both draw on a single limit.
  EXPECT_EQ(net.now.time_since_epoch(), 240000ms);
  EXPECT_EQ(net.connects, 1);
}

TEST_F(HttpClientTest, ConnectRefused) {
  net.connect_refused = true;
  // A refusal is reported with the same code as a connect that runs out of time.
  EXPECT_EQ(FailureOf(), HttpFailure::kConnect);
}

TEST_F(HttpClientTest, EndingDuringConnectAbortsBeforeSending) {
  net.connect_pending_slices = -1;
  // The pump asks for the end while the connect is still pending. The abort must leave as
  // WaitAborted, with no request sent and the unfinished stream closed.
  event_pump.end_after = 2;
  EXPECT_THROW(Get(), WaitAborted);
  EXPECT_TRUE(net.received.empty());
  EXPECT_EQ(net.open_streams, 0);
}

TEST_F(HttpClientTest, SilenceLongerThanTheReadWaitFails) {
  client.read_timeout_ms = 1000;
  // The silence exceeds the limit by a single millisecond. At 250 ms a slice the 1000 ms limit
  // takes four silent slices, and the "llo" that follows must not rescue the answer.
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"), Silence(1001ms),
                Send("llo")};
  EXPECT_EQ(FailureOf(), HttpFailure::kTimeout);
  for (auto wait : net.read_waits) EXPECT_LE(wait, 250ms);
  EXPECT_GE(event_pump.calls, 4);  // one per silent slice, besides the body block
  EXPECT_EQ(net.open_streams, 0);
}

TEST_F(HttpClientTest, TheReadWaitBoundsEachWaitNotTheWhole) {
  client.read_timeout_ms = 1000;
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")};
  // The three silences add up to 2700 ms, well over the 1000 ms limit, but each byte that arrives
  // starts a new wait and no single one exceeds 900 ms.
  for (char c : std::string("abc")) {
    net.script.push_back(Silence(900ms));
    net.script.push_back(Send(std::string(1, c)));
  }
  EXPECT_EQ(Get(), "abc");
}

TEST_F(HttpClientTest, ZeroReadWaitWaitsWithoutLimit) {
  net.script = {Silence(std::chrono::minutes(30)), Send("HTTP/1.1 200 OK\r\n\r\nlate"), Close()};
  EXPECT_EQ(Get(), "late");
  // Read_timeout_ms keeps its default here. Thirty minutes are 1800 seconds of four 250 ms slices,
  // so 7200 calls, plus one after the body block.
  EXPECT_EQ(event_pump.calls, 30 * 60 * 4 + 1);
}

TEST_F(HttpClientTest, EndingDuringReadAborts) {
  // The script runs out in the middle of the head, so the client goes on waiting until the pump
  // ends it on the third call.
  net.script = {Send("HTTP/1.1 200 OK\r\n")};
  event_pump.end_after = 3;
  EXPECT_THROW(Get(), WaitAborted);
  EXPECT_EQ(net.open_streams, 0);
}

TEST_F(HttpClientTest, HandlesEventsAfterEachBodyBlock) {
  const std::string body(100000, 'x');
  net.script = {Send("HTTP/1.1 200 OK\r\n\r\n" + body), Close()};
  EXPECT_EQ(Get(), body);
  for (auto size : net.read_sizes) EXPECT_LE(size, kReadBlockBytes);
  EXPECT_GE(event_pump.calls, 4);  // 100000 bytes come in at least four blocks
}

TEST_F(HttpClientTest, KeepsTheConnectionUnlessTheAnswerEndsIt) {
  // Each Get needs its own script. Only a complete, successful answer without "close" leaves the
  // stream open; the 404 further down is complete too, yet its connection is dropped.
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
  EXPECT_EQ(Get(), "ok");
  EXPECT_TRUE(client.HasOpenConnection());
  EXPECT_EQ(net.open_streams, 1);

  net.script = {Send("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok")};
  EXPECT_EQ(Get(), "ok");
  EXPECT_FALSE(client.HasOpenConnection());
  EXPECT_EQ(net.open_streams, 0);

  net.script = {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
  EXPECT_EQ(FailureOf(), HttpFailure::kStatus);
  EXPECT_EQ(net.open_streams, 0);
}

TEST_F(HttpClientTest, ResetOrEarlyCloseFails) {
  // Without a stated length an orderly close would make "partial" a finished body, so a reset has
  // to be told apart from a close. In the second script the close is orderly, but only 7 of 9
  // bytes have come.
  net.script = {Send("HTTP/1.1 200 OK\r\n\r\npartial"), Reset()};
  EXPECT_EQ(FailureOf(), HttpFailure::kClosed);
  net.script = {Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npartial"), Close()};
  EXPECT_EQ(FailureOf(), HttpFailure::kClosed);
}

}  // namespace
}  // namespace quenwick::remote
