#pragma once
// Text in a named character set as UTF-8: the one step of reading an HTTP
// answer that needs the system's tables (iconv on Linux, the code pages of
// MultiByteToWideChar on Windows), in host/<platform>/core_charset.cpp.

#include <optional>
#include <string>
#include <string_view>

namespace quenwick::remote {

// `bytes` as UTF-8 text in the character set `charset` names (an IANA name or
// alias, any letter case). A byte-order mark stays in the text as U+FEFF; for
// UTF-16 and UTF-32 without a stated order it also chooses the order, and
// without one they are little-endian. nullopt when the name is unknown, the
// system lacks the set, or the bytes are not valid in it: the caller then
// reads them as ISO-8859-1.
std::optional<std::string> CharsetToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace quenwick::remote
