#include "remote/http_request.h"

#include <algorithm>

namespace quenwick::remote {
namespace {

constexpr std::string_view kScheme = "http://";

// The request text is 7-bit ASCII; CR or LF would let the URL add header
// lines of its own, and NUL ends the text for some servers.
bool FitsRequestLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\r' || byte == '\n' || byte == '\0' || byte >= 0x80;
  });
}

}  // namespace

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  // Case-sensitive, like the probe's cut: "HTTP://host/x" is a probe of the
  // host "HTTP:", so the client does not read it as an http address either.
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string rest(url.substr(kScheme.size()));
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  std::replace(rest.begin(), rest.end(), '\\', '/');

  HttpUrl parsed;
  auto slash = rest.find('/');
  parsed.host = rest.substr(0, slash);
  parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (parsed.host.empty()) return std::nullopt;
  if (!FitsRequestLine(parsed.host) || !FitsRequestLine(parsed.target)) return std::nullopt;
  return parsed;
}

std::string BuildGetRequest(std::string_view host, std::string_view target) {
  std::string request;
  request.reserve(160 + host.size() + target.size());
  request.append("GET ").append(target).append(" HTTP/1.1\r\n");
  request.append("Content-Type: text/html\r\n");
  request.append("Host: ").append(host).append("\r\n");
  request.append("Accept: text/html, */*\r\n");
  request.append("Accept-Encoding: identity\r\n");
  request.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
  request.append("\r\n");
  return request;
}

}  // namespace quenwick::remote
