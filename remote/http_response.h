#pragma once
// Reads the options server's answer from the bytes as they arrive: status,
// headers, body framing, the status table, and the body decoded to UTF-8.
// Holds no socket; every limit on what the server can make us keep is here.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/http_failure.h"

namespace quenwick::remote {

// Status line plus header lines (and any trailers), all answers counted.
inline constexpr std::size_t kMaxHttpHeadBytes = 64 * 1024;
// The options text is ten short lines; a body beyond this is not one.
inline constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// One chunk-size line, extensions included.
inline constexpr std::size_t kMaxHttpChunkLineBytes = 4096;

class HttpResponseReader {
 public:
  enum class Progress { kNeedMore, kDone, kFailed };

  // Takes the next bytes of the connection. Bytes after a finished answer
  // are ignored; so is everything once the reader has failed.
  Progress Feed(std::string_view bytes);
  // The peer closed its side: ends a close-delimited body, fails the rest.
  Progress FeedEnd();

  Progress progress() const { return progress_; }
  // Why the answer was refused; meaningful once progress() is kFailed.
  HttpFailure failure() const { return failure_; }
  // Status of the answer being read (after any 100), 0 before a status line.
  int status() const { return status_; }
  // The body as UTF-8 text; filled once progress() is kDone.
  const std::string& text() const { return text_; }
  // Whether the connection may stay open: no "Connection: close" and the peer
  // has not closed. Meaningful once progress() is kDone.
  bool keep_alive() const { return !connection_close_ && !peer_closed_; }
  // Raw body bytes taken so far; the client handles events after each block.
  std::size_t body_bytes() const { return body_taken_; }
  // The header lines of the answer being read (kept once they are read, for
  // tools that show them), name and value trimmed, in their order; a folded
  // line joins its value.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  enum class Phase {
    kStatusLine,
    kHeaders,
    kFixedBody,
    kCloseBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kFinished,
  };
  enum class LineResult { kLine, kNeedMore, kTooLong };

  LineResult TakeLine(std::size_t limit, std::string_view& line);
  bool Step();  // one unit of progress; false when it needs more bytes
  void OnStatusLine(std::string_view line);
  void OnHeaderLine(std::string_view line);
  void OnHeadersEnd();
  void OnChunkSizeLine(std::string_view line);
  void TakeBody(std::size_t count);
  void Finish();
  void Fail(HttpFailure failure);

  Phase phase_ = Phase::kStatusLine;
  Progress progress_ = Progress::kNeedMore;
  HttpFailure failure_ = HttpFailure::kMalformed;
  std::string pending_;         // received, not yet consumed
  std::size_t consumed_ = 0;    // of pending_
  std::size_t scanned_ = 0;     // of pending_, known to hold no LF
  std::size_t head_bytes_ = 0;  // toward kMaxHttpHeadBytes
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t body_left_ = 0;  // of a fixed body or the current chunk
  std::string body_;
  std::size_t body_taken_ = 0;
  std::string charset_;
  bool connection_close_ = false;
  bool peer_closed_ = false;
  std::string text_;
};

// `bytes` as UTF-8 text in the character set `charset` names (CharsetToUtf8,
// remote/charset.h). ISO-8859-1 byte for byte when the name is empty or
// unknown or the bytes are not valid in it. A byte-order mark stays.
std::string DecodeHttpBody(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, unquoted; empty without one.
std::string CharsetOfContentType(std::string_view content_type);

}  // namespace quenwick::remote
