/*
 * Gives each failure the fixed phrase that opens an HttpError's message.
 */
#include "remote/http_failure.h"

namespace quenwick::remote {

// The views point at string literals, so they stay valid for the whole run.
std::string_view ToString(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kBadUrl:
      return "not an http:// address with a host";
    case HttpFailure::kLookup:
      return "host look-up failed";
    case HttpFailure::kConnect:
      return "connection failed";
    case HttpFailure::kSend:
      return "sending the request failed";
    case HttpFailure::kTimeout:
      return "read timed out";
    case HttpFailure::kClosed:
      return "connection closed before the answer was complete";
    case HttpFailure::kMalformed:
      return "malformed answer";
    case HttpFailure::kRedirect:
      return "redirection not followed";
    case HttpFailure::kStatus:
      return "error status";
    case HttpFailure::kTooLarge:
      return "answer too large";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new one is left out.
  return "unknown failure";
}

}  // namespace quenwick::remote
