// Linux has no system ANSI code page. Files carried over from Windows are
// mostly Windows-1252, so that stands in for it.

#include "options/options.h"

namespace quenwick {

std::string DecodeAnsiCodePage(std::string_view bytes) { return DecodeWindows1252(bytes); }

}  // namespace quenwick
