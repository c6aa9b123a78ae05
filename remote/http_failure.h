#pragma once
// Why a download of the options text failed. Shared by the response reader,
// which decides on the server's bytes, and the client, which owns the socket.

#include <string_view>

namespace quenwick::remote {

enum class HttpFailure {
  kBadUrl,     // not "http://", no host, or a byte that cannot go on the request line
  kLookup,     // the host name did not resolve
  kConnect,    // refused, unreachable, or the 120000 ms connection limit ran out
  kSend,       // the request could not be sent
  kTimeout,    // a wait for further data outlasted read_timeout_ms
  kClosed,     // the connection ended (or broke) before the answer was complete
  kMalformed,  // bytes that are not an HTTP/1.x answer
  kRedirect,   // a redirection or a Location header; never followed
  kStatus,     // a status that carries no options text
  kTooLarge,   // headers, a chunk size or the body beyond our limits
};

std::string_view ToString(HttpFailure failure);

}  // namespace quenwick::remote
