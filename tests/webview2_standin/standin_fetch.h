#pragma once
// The stand-in's page fetch: one plain HTTP/1.1 GET, blocking, for a worker thread.

#include <string>

#include "tests/webview2_standin/standin_com.h"

namespace standin {

struct FetchResult {
  // False: no HTTP answer came; `error` says why.
  bool answered = false;
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  int status = 0;
  std::string reason;
  std::string headers;  // the header lines as sent, each ending in CRLF
  std::string body;     // de-chunked
  std::string detail;   // for the log
};

// The value of header `name` (lower case) in `headers` as sent, or "".
std::string Header(const std::string& headers, const std::string& name);

// `url` must be http://host[:port][/path]; gives up after 30 s of silence.
FetchResult HttpGet(const std::string& url);

}  // namespace standin
