// One HTTP/1.1 GET over Winsock, as small as the stand-in needs: any port,
// Content-Length, chunked or read-to-close bodies; redirects are the caller's.

#include "tests/webview2_standin/standin_fetch.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cstdlib>

namespace standin {

// The search runs on a lower-cased copy and the value is cut from the original at the same
// offsets, so its case survives. A `name` with capitals would never match. The first matching line
// wins.
std::string Header(const std::string& headers, const std::string& name) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  while ((at = lower.find(name + ":", at)) != std::string::npos) {
    // Only a match at the start of a line counts: "content-length:" inside "x-content-length: 5"
    // is preceded by '-', so the search moves on.
    if (at == 0 || lower[at - 1] == '\n') {
      std::size_t from = at + name.size() + 1;
      const std::size_t end = lower.find("\r\n", from);
      while (from < end && (lower[from] == ' ' || lower[from] == '\t')) ++from;
      return headers.substr(from, end - from);
    }
    at += name.size();
  }
  return {};
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FetchResult Failure(COREWEBVIEW2_WEB_ERROR_STATUS error, const std::string& detail) {
  FetchResult r;
  r.error = error;
  r.detail = detail;
  return r;
}

// Appends the chunks of `raw` to `body`. For "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, the
// data starts at 3, and the next size line at 3 + 4 + 2 = 9 reads 0, which ends the body. On
// false, the whole chunks before the break are already in `body`.
bool Dechunk(const std::string& raw, std::string* body) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return false;
    char* end = nullptr;
    // The size is hexadecimal; strtoul stops at the CR or at a ';' extension. No digits at all
    // means the framing is lost.
    const unsigned long size = std::strtoul(raw.c_str() + at, &end, 16);
    if (end == raw.c_str() + at) return false;
    at = eol + 2;
    if (size == 0) return true;
    // The chunk's data and its closing CRLF must both have arrived.
    if (raw.size() < at + size + 2) return false;
    body->append(raw, at, size);
    at += size + 2;
  }
}

}  // namespace

FetchResult HttpGet(const std::string& url) {
  // Runs once per process, even when several threads fetch at the same time; a failed start is
  // remembered and fails every later call too.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return Failure(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, "no winsock");

  const std::string prefix = "http://";
  if (Lower(url.substr(0, prefix.size())) != prefix) {
    return Failure(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, "not http");
  }
  const std::string rest = url.substr(prefix.size());
  const std::size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target[0] != '/') target = "/" + target;
  // A fragment is never sent to the server; "/a#b" asks for "/a".
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  // User info is dropped before the host is read and does not reach the Host header either. The
  // port stays in `authority`, which that header needs.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port = "80";
  if (const auto colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Failure(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, "no host");

  addrinfo hints{};
  hints.ai_family = AF_INET;  // the tests serve on IPv4 loopback
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    return Failure(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, "cannot resolve " + host);
  }
  SOCKET s = INVALID_SOCKET;
  int last_error = 0;
  // Tries each address in turn; a failed socket is closed and reset to INVALID_SOCKET, so after
  // the loop that value means no address connected.
  for (addrinfo* a = found; a; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
    last_error = WSAGetLastError();
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) {
    return Failure(last_error == WSAETIMEDOUT ? COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT
                                              : COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT,
                   "cannot connect to " + authority + " (" + std::to_string(last_error) + ")");
  }
  // Limits each single send or recv, not the whole fetch: a server that keeps sending small pieces
  // can take longer in total.
  const DWORD timeout_ms = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);

  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                              "WebView2Standin/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  // send may take only part of the request, so the rest is offered again from `sent`.
  for (std::size_t sent = 0; sent < request.size();) {
    const int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) {
      closesocket(s);
      return Failure(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, "send failed");
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  bool timed_out = false;
  char buffer[16384];
  for (;;) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
      // A complete answer with a length ends here, even on a kept-alive connection.
      const std::size_t head_end = raw.find("\r\n\r\n");
      // The + 2 keeps the last header line's CRLF. With the blank line at 100 and a length of 50,
      // reading ends once 100 + 4 + 50 = 154 bytes are in. An answer without a length, such as a
      // chunked one, is read until the server closes or recv fails.
      if (head_end != std::string::npos) {
        const std::string length = Header(raw.substr(0, head_end + 2), "content-length");
        if (!length.empty() &&
            raw.size() >= head_end + 4 + std::strtoul(length.c_str(), nullptr, 10)) {
          break;
        }
      }
      continue;
    }
    // Zero is an orderly close, a negative value an error. Neither discards what has arrived: if
    // the header block is complete, it is still parsed below.
    if (n < 0) timed_out = WSAGetLastError() == WSAETIMEDOUT;
    break;
  }
  closesocket(s);

  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    return Failure(timed_out     ? COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT
                   : raw.empty() ? COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED
                                 : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
                   "no HTTP answer (" + std::to_string(raw.size()) + " bytes)");
  }
  FetchResult r;
  r.answered = true;
  const std::size_t line_end = raw.find("\r\n");
  const std::string status_line = raw.substr(0, line_end);
  const std::size_t sp = status_line.find(' ');
  // "HTTP/1.1 404 Not Found" gives 404 from after the first space and "Not Found" from after the
  // second. A missing part leaves 0 or an empty reason.
  r.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  const std::size_t sp2 =
      sp == std::string::npos ? std::string::npos : status_line.find(' ', sp + 1);
  r.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
  r.headers = raw.substr(line_end + 2, head_end + 2 - (line_end + 2));
  const std::string payload = raw.substr(head_end + 4);
  const std::string length = Header(r.headers, "content-length");
  // Chunked framing takes precedence over a Content-Length. A short body still counts as answered,
  // with `detail` telling of the loss and `body` holding what came.
  if (Lower(Header(r.headers, "transfer-encoding")).find("chunked") != std::string::npos) {
    if (!Dechunk(payload, &r.body)) r.detail = "chunked body cut short";
  } else if (!length.empty()) {
    r.body = payload.substr(0, std::strtoul(length.c_str(), nullptr, 10));
    if (r.body.size() < std::strtoul(length.c_str(), nullptr, 10)) r.detail = "body cut short";
  } else {
    r.body = payload;
  }
  return r;
}

}  // namespace standin
