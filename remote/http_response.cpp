/*
 * Parses an HTTP/1.x answer from blocks cut at any point. Feed appends to pending_ and runs Step
 * until it lacks bytes or the answer is over; Step takes one line or one run of body per call, and
 * phase_ says which comes next. The headers are judged together at their blank line, which picks
 * the body's framing: chunked, counted or ended by the close. Finish decodes the gathered body in
 * one go. FeedEnd must report the peer's close, and once progress_ is done or failed, further
 * input changes nothing.
 */
#include "remote/http_response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "remote/ascii.h"
#include "remote/charset.h"

namespace quenwick::remote {
namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char x, char y) { return AsciiLower(x) == AsciiLower(y); }) != text.end();
}

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && IsOws(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsOws(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digit's value in either letter case ('F' gives 15), or -1, which ends the digits of a chunk
// size.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Calls `each` with every comma-separated element of a header value, trimmed.
template <typename F>
void ForEachListElement(std::string_view value, F each) {
  // Empty elements are passed on too: "5,,5" gives "5", "" and "5", and an empty value gives one
  // empty element.
  while (true) {
    auto comma = value.find(',');
    each(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Bytes from 0x80 up become two: 0xE9 turns into 0xC3 0xA9. Hence the reserve of twice the size,
// the worst case.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace

// The first charset parameter's value without its quotes, or empty when there is none: `text/html;
// Charset="utf-8"` gives utf-8.
std::string CharsetOfContentType(std::string_view content_type) {
  // media-type *( OWS ";" OWS parameter ), parameter = name "=" ( token / quoted-string )
  std::size_t at = content_type.find(';');
  // Each round starts with `at` on a ';', or at the end, which stops the loop.
  while (at != std::string_view::npos && at < content_type.size()) {
    ++at;  // past the ';'
    while (at < content_type.size() && IsOws(content_type[at])) ++at;
    std::size_t name_end = at;
    while (name_end < content_type.size() && content_type[name_end] != '=' &&
           content_type[name_end] != ';') {
      ++name_end;
    }
    std::string_view name = TrimOws(content_type.substr(at, name_end - at));
    at = name_end;
    // A parameter without '=' is skipped; `at` already stands on the next ';'.
    if (at >= content_type.size() || content_type[at] == ';') continue;
    ++at;  // past the '='
    while (at < content_type.size() && IsOws(content_type[at])) ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      // quoted-string (RFC 9110 5.6.4): a backslash escapes the next byte.
      for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value.push_back(content_type[at]);
      }
      // Text between the closing quote and the next ';' is ignored. An unclosed quote takes the
      // rest of the value and ends the loop here.
      at = content_type.find(';', at);
    } else {
      std::size_t end = content_type.find(';', at);
      // When no ';' follows, `end` is npos and substr cuts the oversized count down to what is
      // left.
      value = std::string(TrimOws(content_type.substr(at, end - at)));
      at = end;
    }
    if (EqualsIgnoringCase(name, "charset")) return value;
  }
  return {};
}

std::string DecodeHttpBody(std::string_view bytes, std::string_view charset) {
  if (bytes.empty()) return {};
  if (auto text = CharsetToUtf8(bytes, charset)) return *std::move(text);
  // Cannot fail, as each byte value has a character in ISO-8859-1.
  return Latin1ToUtf8(bytes);
}

HttpResponseReader::Progress HttpResponseReader::Feed(std::string_view bytes) {
  if (progress_ != Progress::kNeedMore) return progress_;
  pending_.append(bytes);
  while (progress_ == Progress::kNeedMore && Step()) {
  }
  // Erased only after the loop, because the lines handed out by Step are views into pending_.
  // scanned_ moves back by the same amount; it can lie behind consumed_, and the min keeps it from
  // wrapping below zero.
  pending_.erase(0, consumed_);
  scanned_ -= std::min(scanned_, consumed_);
  consumed_ = 0;
  return progress_;
}

// A close completes only a body that had no stated length or one already past its last chunk.
HttpResponseReader::Progress HttpResponseReader::FeedEnd() {
  if (progress_ != Progress::kNeedMore) return progress_;
  peer_closed_ = true;
  switch (phase_) {
    case Phase::kCloseBody:
    case Phase::kTrailers:  // the body is whole; only the trailers were cut
      Finish();
      break;
    default:
      // Before the body's end: a truncated answer is no answer at all.
      Fail(HttpFailure::kClosed);
      break;
  }
  return progress_;
}

// `limit` includes the line ending, while `line` comes back without it. The view holds until
// pending_ next changes.
HttpResponseReader::LineResult HttpResponseReader::TakeLine(std::size_t limit,
                                                            std::string_view& line) {
  // Goes on where the last search stopped, so a line arriving in small pieces is not searched
  // again from its start.
  std::size_t from = std::max(consumed_, scanned_);
  auto lf = pending_.find('\n', from);
  if (lf == std::string::npos) {
    scanned_ = pending_.size();
    return pending_.size() - consumed_ > limit ? LineResult::kTooLong : LineResult::kNeedMore;
  }
  std::size_t length = lf + 1 - consumed_;
  if (length > limit) return LineResult::kTooLong;
  line = std::string_view(pending_).substr(consumed_, lf - consumed_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  consumed_ = lf + 1;
  return LineResult::kLine;
}

// True asks Feed for another round, false means that more bytes are needed or the answer is over.
// A failure inside a line handler still returns true; Feed then stops on progress_.
bool HttpResponseReader::Step() {
  std::string_view line;
  std::size_t available = pending_.size() - consumed_;
  switch (phase_) {
    case Phase::kStatusLine:
    case Phase::kHeaders:
    case Phase::kTrailers: {
      std::size_t before = consumed_;
      // Status line, headers, trailers and any interim 100 heads share one allowance. TakeLine
      // refuses a line longer than the remainder, so the subtraction cannot wrap.
      auto result = TakeLine(kMaxHttpHeadBytes - head_bytes_, line);
      if (result == LineResult::kTooLong) Fail(HttpFailure::kTooLarge);
      if (result != LineResult::kLine) return false;
      head_bytes_ += consumed_ - before;
      if (phase_ == Phase::kStatusLine) {
        OnStatusLine(line);
      } else if (!line.empty()) {
        // Trailer lines are read past and dropped; only headers are stored.
        if (phase_ == Phase::kHeaders) OnHeaderLine(line);
      } else if (phase_ == Phase::kHeaders) {
        OnHeadersEnd();
      } else {
        Finish();
      }
      return true;
    }
    case Phase::kChunkSize: {
      auto result = TakeLine(kMaxHttpChunkLineBytes, line);
      if (result == LineResult::kTooLong) Fail(HttpFailure::kTooLarge);
      if (result != LineResult::kLine) return false;
      OnChunkSizeLine(line);
      return true;
    }
    case Phase::kChunkDataEnd: {
      // Only CR LF or LF may follow a chunk's data.
      auto result = TakeLine(2, line);
      // Stray data shows either as a third byte without an LF in the first two or as a line that
      // is not empty. A lone CR still waits for its LF.
      if (result == LineResult::kTooLong || (result == LineResult::kLine && !line.empty())) {
        Fail(HttpFailure::kMalformed);
      }
      if (result != LineResult::kLine) return false;
      phase_ = Phase::kChunkSize;
      return true;
    }
    case Phase::kFixedBody:
    case Phase::kChunkData: {
      if (available == 0) return false;
      // Bytes beyond the body stay in pending_: with 10 left and 14 available, 10 are taken.
      TakeBody(std::min(available, body_left_));
      if (body_left_ == 0) {
        if (phase_ == Phase::kFixedBody) {
          Finish();
        } else {
          phase_ = Phase::kChunkDataEnd;
        }
      }
      return true;
    }
    case Phase::kCloseBody:
      if (available == 0) return false;
      // Compared by subtraction so that no sum can overflow; body_ never grows past the cap, so
      // the difference does not wrap.
      if (available > kMaxHttpBodyBytes - body_.size()) {
        Fail(HttpFailure::kTooLarge);
        return false;
      }
      TakeBody(available);
      return true;
    case Phase::kFinished:
      return false;
  }
  return false;
}

void HttpResponseReader::OnStatusLine(std::string_view line) {
  // Blank lines before a status line are tolerated; they count toward the head.
  if (line.empty()) return;
  // HTTP-version SP 3DIGIT [SP reason-phrase] (RFC 9112 4).
  if (!line.starts_with("HTTP/")) return Fail(HttpFailure::kMalformed);
  std::size_t at = 5;
  auto digits = [&] {
    std::size_t start = at;
    while (at < line.size() && IsDigit(line[at])) ++at;
    return at > start;
  };
  if (!digits()) return Fail(HttpFailure::kMalformed);
  // The minor version may be missing: "HTTP/1 200" passes.
  if (at < line.size() && line[at] == '.') {
    ++at;
    if (!digits()) return Fail(HttpFailure::kMalformed);
  }
  // Makes room for the space and three digits before they are indexed. "HTTP/1.1 200" has 12 bytes
  // and `at` is 8, so it just fits.
  if (at + 4 > line.size() || line[at] != ' ') return Fail(HttpFailure::kMalformed);
  ++at;
  int status = 0;
  for (std::size_t i = at; i < at + 3; ++i) {
    if (!IsDigit(line[i])) return Fail(HttpFailure::kMalformed);
    status = status * 10 + (line[i] - '0');
  }
  at += 3;
  // Refuses a fourth digit, as in "2000", but allows the line to end right after the status.
  if (at < line.size() && line[at] != ' ') return Fail(HttpFailure::kMalformed);
  status_ = status;
  // Drops the headers of an interim 100 answer, which must not count for the final one.
  headers_.clear();
  phase_ = Phase::kHeaders;
}

void HttpResponseReader::OnHeaderLine(std::string_view line) {
  // front() needs a line that is not empty; Step sends empty ones to OnHeadersEnd.
  if (IsOws(line.front())) {
    // obs-fold (RFC 9112 5.2): the line continues the previous value.
    if (!headers_.empty()) headers_.back().second.append(" ").append(TrimOws(line));
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a header; nothing to learn from it
  // Copied, because `line` points into pending_, which Feed erases from later.
  headers_.emplace_back(std::string(TrimOws(line.substr(0, colon))),
                        std::string(TrimOws(line.substr(colon + 1))));
}

void HttpResponseReader::OnHeadersEnd() {
  // An interim answer: the real status line follows on the same connection.
  if (status_ == 100) {
    phase_ = Phase::kStatusLine;
    return;
  }
  bool chunked = false;
  bool has_location = false;
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;
  bool huge_length = false;
  std::string content_type;
  for (const auto& [name, value] : headers_) {
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      if (ContainsIgnoringCase(value, "chunked")) chunked = true;
    } else if (EqualsIgnoringCase(name, "Location")) {
      has_location = true;
    } else if (EqualsIgnoringCase(name, "Connection")) {
      ForEachListElement(value, [&](std::string_view token) {
        if (EqualsIgnoringCase(token, "close")) connection_close_ = true;
      });
    } else if (EqualsIgnoringCase(name, "Content-Type")) {
      content_type = value;
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      // Repeated or listed lengths must agree (RFC 9110 8.6).
      ForEachListElement(value, [&](std::string_view number) {
        if (number.empty() || !std::all_of(number.begin(), number.end(), IsDigit)) {
          bad_length = true;
          return;
        }
        std::uint64_t parsed = 0;
        if (std::from_chars(number.data(), number.data() + number.size(), parsed).ec !=
            std::errc{}) {
          huge_length = true;  // all digits, so only out of range is left
          return;
        }
        // "5, 5" passes as 5, while "5, 6" is malformed.
        if (content_length && *content_length != parsed) bad_length = true;
        content_length = parsed;
      });
    }
  }
  // On a 201, Location names what was created, so it is no redirection. A 304 without Location
  // falls through to kStatus.
  if ((has_location && status_ != 201) || (status_ >= 300 && status_ < 400 && status_ != 304)) {
    return Fail(HttpFailure::kRedirect);
  }
  // Decided before the framing, so the body of an error answer is never read.
  if (status_ < 200 || status_ >= 300) return Fail(HttpFailure::kStatus);
  charset_ = CharsetOfContentType(content_type);
  if (status_ == 204) return Finish();
  // Chunked framing overrides Content-Length, so even a bad or huge length is ignored here.
  if (chunked) {
    phase_ = Phase::kChunkSize;
    return;
  }
  if (bad_length) return Fail(HttpFailure::kMalformed);
  if (huge_length || (content_length && *content_length > kMaxHttpBodyBytes)) {
    return Fail(HttpFailure::kTooLarge);
  }
  if (!content_length) {
    phase_ = Phase::kCloseBody;
  } else if (*content_length == 0) {
    // Finished at once: kFixedBody would wait for a byte that need not come.
    Finish();
  } else {
    body_left_ = static_cast<std::size_t>(*content_length);
    phase_ = Phase::kFixedBody;
  }
}

void HttpResponseReader::OnChunkSizeLine(std::string_view line) {
  // chunk-size [ chunk-ext ] (RFC 9112 7.1); extensions are ignored.
  std::size_t at = 0;
  std::size_t size = 0;
  while (at < line.size() && HexValue(line[at]) >= 0) {
    // "1A;x=1" gives 1, then 1 * 16 + 10 = 26, and stops at the ';'.
    size = size * 16 + static_cast<std::size_t>(HexValue(line[at]));
    // Stop before the sum can overflow: anything this big breaks the body cap.
    if (size > kMaxHttpBodyBytes) return Fail(HttpFailure::kTooLarge);
    ++at;
  }
  if (at == 0) return Fail(HttpFailure::kMalformed);
  std::string_view rest = TrimOws(line.substr(at));
  if (!rest.empty() && rest.front() != ';') return Fail(HttpFailure::kMalformed);
  // The zero chunk ends the body; trailer lines up to a blank line follow.
  if (size == 0) {
    phase_ = Phase::kTrailers;
    return;
  }
  // The cap holds for all chunks together, not just for this one.
  if (size > kMaxHttpBodyBytes - body_.size()) return Fail(HttpFailure::kTooLarge);
  body_left_ = size;
  phase_ = Phase::kChunkData;
}

// `count` must not exceed the unread bytes nor, in a counted body, body_left_. body_taken_ is
// counted apart from body_ because Finish empties that.
void HttpResponseReader::TakeBody(std::size_t count) {
  body_.append(pending_, consumed_, count);
  consumed_ += count;
  body_taken_ += count;
  if (phase_ != Phase::kCloseBody) body_left_ -= count;
}

// Decodes only the whole body, since a multi-byte character may be split between chunks or reads.
void HttpResponseReader::Finish() {
  phase_ = Phase::kFinished;
  progress_ = Progress::kDone;
  text_ = DecodeHttpBody(body_, charset_);
  body_.clear();
  body_.shrink_to_fit();
}

// Leaves text_ unset, so a partly read body is never passed off as an answer.
void HttpResponseReader::Fail(HttpFailure failure) {
  phase_ = Phase::kFinished;
  progress_ = Progress::kFailed;
  failure_ = failure;
}

}  // namespace quenwick::remote
