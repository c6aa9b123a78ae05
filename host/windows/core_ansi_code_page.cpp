// The system's ANSI code page, as Windows programs of tavro.ini's age wrote it.

#include <windows.h>

#include <climits>

#include "host/windows/win_text.h"
#include "options/options.h"

namespace quenwick {

std::string DecodeAnsiCodePage(std::string_view bytes) {
  const UINT code_page = GetACP();
  // With the UTF-8 ANSI page (a Windows 10 option) the bytes are already known
  // not to be UTF-8; a double-byte page rejects a broken lead byte. Either way
  // 1252 still maps every byte, where MultiByteToWideChar would drop some.
  if (code_page == CP_UTF8 || bytes.empty() || bytes.size() > INT_MAX) {
    return DecodeWindows1252(bytes);
  }
  const int length = static_cast<int>(bytes.size());
  const int units =
      MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (units <= 0) return DecodeWindows1252(bytes);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(),
                          units) != units) {
    return DecodeWindows1252(bytes);
  }
  return host::Narrow(wide);
}

}  // namespace quenwick
