#pragma once
// Which addresses the advertisement's browser may go to, one rule for every
// platform: the web's own schemes for the page and for an address from the
// options server, and a file: address only for the launcher's own navigation
// to a page that tavro.ini names (a publisher's offline page beside the game).

#include <string>
#include <string_view>

#include "host/host.h"

namespace quenwick {

// The address's scheme in lower case (RFC 3986: a letter, then letters,
// digits, '+', '-' or '.', up to the first ':'); empty when it has none.
std::string AddressScheme(std::string_view url);
// http, https, about, data and blob: what the page may load or go to. Anything
// else (mailto:, file:, a program's own protocol) would hand the address to
// another program, or read the player's disk or network shares.
bool IsWebAddress(std::string_view url);
bool IsFileAddress(std::string_view url);
// Whether the launcher may ask the browser for `url`: a web address, from the
// server about:blank the only about: one; from tavro.ini a file: one too.
bool MayOpenPage(std::string_view url, PageSource source);

}  // namespace quenwick
