#include "host/page_address.h"

namespace quenwick {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string AddressScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return {};
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    const bool ok = IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return scheme;
}

bool IsWebAddress(std::string_view url) {
  const std::string scheme = AddressScheme(url);
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob";
}

bool IsFileAddress(std::string_view url) { return AddressScheme(url) == "file"; }

bool MayOpenPage(std::string_view url, PageSource source) {
  if (source == PageSource::kLocal) return IsWebAddress(url) || IsFileAddress(url);
  // The server's about: pages: only the empty one has a use. The others
  // (about:settings, about:flags and the like) are the browser's own, which
  // no advertisement needs.
  if (AddressScheme(url) == "about") return url.substr(url.find(':')) == ":blank";
  return IsWebAddress(url);
}

}  // namespace quenwick
