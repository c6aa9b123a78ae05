#include "options/local_path.h"

#include <array>
#include <string>

namespace quenwick {
namespace {

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The DOS devices that a final name opens wherever it stands (C:\x\nul.ico is
// the null device), with or without an extension. The superscript digits are
// UTF-8, as the options are.
bool IsDosDeviceName(std::string_view name) {
  // What the system compares: the name up to its first dot or colon, without
  // the blanks before that.
  name = name.substr(0, name.find_first_of(".:"));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper;
  for (char c : name) upper += Upper(c);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (upper == device) return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    for (std::string_view superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
      if (number == superscript) return true;
    }
  }
  return false;
}

}  // namespace

bool NamesLocalFile(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.starts_with("//");

  // Blanks before a path are not part of any form the system knows; they must
  // not hide one.
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  if (path.size() >= 2 && IsSeparator(path[0], style) && IsSeparator(path[1], style)) {
    return false;  // \\host\share, \\?\, \\.\ and their slashed spellings
  }
  if (path.size() >= 4 && IsSeparator(path[0], style) && path[1] == '?' && path[2] == '?' &&
      IsSeparator(path[3], style)) {
    return false;  // \??\: handed to the object manager as it stands
  }
  const std::size_t last = path.find_last_of("\\/");
  std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  // A drive's letter and colon before a bare name: C:nul.
  if (last == std::string_view::npos && name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  return !IsDosDeviceName(name);
}

}  // namespace quenwick
