#pragma once
// Letter case as protocols and charset names have it: ASCII only, whatever
// the locale.

#include <algorithm>
#include <string_view>

namespace quenwick::remote {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

}  // namespace quenwick::remote
