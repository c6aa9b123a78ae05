#pragma once
// The one request the launcher makes: options_url cut into host and request
// target, and the GET as the options server receives it, byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace quenwick::remote {

struct HttpUrl {
  std::string host;    // as written; a port or user information stays in it
  std::string target;  // path and query as written, "\" made "/", never empty
  bool operator==(const HttpUrl&) const = default;
};

// nullopt unless `url` starts with "http://" (in that letter case, as the probe
// cuts it), names a host, and holds only 7-bit ASCII without CR, LF or NUL.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

// The request text. `host` and `target` come from ParseHttpUrl.
std::string BuildGetRequest(std::string_view host, std::string_view target);

}  // namespace quenwick::remote
