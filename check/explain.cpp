/*
 * Turns texts, faults and file bytes into report wording through pure functions that share no
 * state. Visible walks a text one code point at a time and spells out what a reader would miss;
 * VisibleText and VisibleBare differ only in the quote they hand it. FaultSummary and FaultReason
 * both switch on the same fault, the first naming the line, the second going on to WhyNotInteger
 * when a number was refused. DescribeEncoding works backwards, from the bytes and the text they
 * became.
 */
#include "check/explain.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quenwick::check {
namespace {

// One code point of UTF-8 text at `at`: its value and length, or a length of
// 0 for a byte that starts no valid sequence.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The caller keeps `at` below the text's size, since the lead byte is read unchecked. The lead
// byte gives the length, and each following byte adds six bits: E2 82 AC starts from 2, becomes
// 0x82, then 0x20AC with length 3. A sequence cut off by the end of the text counts as invalid.
CodePoint NextCodePoint(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {};
    value = value << 6 | (next & 0x3F);
  }
  return {value, length};
}

// `digits` is a least width, not a limit: 0xA0 with 4 gives 00A0, while 0x1F600 keeps its five
// digits. A 32-bit value needs at most eight, so the buffer suffices.
std::string Hex(char32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

// A character a reader of the report would not see, or not tell apart.
bool IsHidden(char32_t c) {
  // The ordinary blank, 0x20, is left out on purpose: quoted texts show it as it is. U+FFFD is
  // included so that a replacement character already in the text stands out.
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || c == 0x205F || c == 0x3000 || c == 0xFEFF || c == 0xFFFD;
}

std::string HiddenName(char32_t c) {
  switch (c) {
    case U'\t':
      return "<tab>";
    case U'\r':
      return "<CR>";
    case U'\n':
      return "<LF>";
    case U'\0':
      return "<NUL>";
    default:
      return "<U+" + Hex(c, 4) + ">";
  }
}

// The limit counts characters, or single bad bytes, while the closing note counts bytes. It is
// tested only while text remains, so a text of exactly `limit` characters is shown whole, without
// the note.
std::string Visible(std::string_view text, std::size_t limit, std::string_view quote) {
  std::string out(quote);
  std::size_t shown = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (shown == limit) {
      return out.append(quote) + "... (" + std::to_string(text.size()) + " bytes)";
    }
    const CodePoint c = NextCodePoint(text, at);
    if (c.length == 0) {
      out += "<x" + Hex(static_cast<unsigned char>(text[at]), 2) + ">";
      // Only the bad byte is skipped, so reading picks up again at the next one: E9 followed by
      // "a" gives <xE9>a.
      at += 1;
    } else {
      out += IsHidden(c.value) ? HiddenName(c.value) : std::string(text.substr(at, c.length));
      at += c.length;
    }
    ++shown;
  }
  return out.append(quote);
}

}  // namespace

std::string_view FieldName(std::size_t number) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "options_url", "ad_url",  "refresh_budget_s", "ad_load_timeout_s", "ad_display_s",
      "window_size", "caption", "icon_path",        "game_path",         "close_opens_game",
  };
  // Line numbers start at 1. Zero is ruled out before the subtraction, which would wrap, and a
  // number past the table gives an empty name.
  return number >= 1 && number <= kNames.size() ? kNames[number - 1] : "";
}

std::string VisibleText(std::string_view text, std::size_t limit) {
  return Visible(text, limit, "\"");
}

std::string VisibleBare(std::string_view text, std::size_t limit) {
  return Visible(text, limit, "");
}

// Expects a text that the integer rule has already refused; a valid number would still get one of
// these reasons. The tests run from the most particular to the most general and the first that
// fits is named, so their order matters.
std::string WhyNotInteger(std::string_view text) {
  if (text.empty()) return "it is empty";
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "it holds only blanks";
  if (text.back() == ' ') return "it ends with a blank (blanks may only come before a number)";
  if (text.find('\t') != std::string_view::npos) {
    return "it holds a tab (only blanks may come before a number)";
  }
  // Leading blanks are allowed and gone from here on, so a blank still found lies inside the
  // number, as in "1 5".
  const std::string_view rest = text.substr(first);
  if (rest.find(' ') != std::string_view::npos) return "it holds a blank inside the number";
  const auto odd = std::find_if(rest.begin(), rest.end(), [](char c) {
    return std::string_view("0123456789abcdefABCDEF$xX+-").find(c) == std::string_view::npos;
  });
  if (odd != rest.end()) {
    const std::size_t at = static_cast<std::size_t>(odd - rest.begin());
    const CodePoint c = NextCodePoint(rest, at);
    // An invalid byte has length 0; taking at least one byte keeps it in the message, as <xE9> for
    // instance.
    const std::string_view shown = rest.substr(at, std::max<std::size_t>(c.length, 1));
    return "it holds " + VisibleText(shown) + ", which no number has";
  }
  std::string_view digits = rest;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // Plain decimal digits after at most one sign have the right form, so only the size is left to
  // blame: 2147483648 ends here, while 12ab goes on to the last reason.
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "it is outside the signed 32-bit range, -2147483648 to 2147483647";
  }
  return "it is no decimal number, nor a hexadecimal one ($1E, 0x1E) of at most 8 digits";
}

std::string FaultSummary(const OptionLineFault& fault, std::string_view line_text,
                         std::size_t line_count) {
  const std::string line = "line " + std::to_string(fault.line);
  switch (fault.fault) {
    case OptionFault::kMissing:
      return line + " is missing (the text has " + std::to_string(line_count) +
             (line_count == 1 ? " line)" : " lines)");
    case OptionFault::kNotInteger:
      return line + " is not an integer (" + VisibleText(line_text) + ")";
    case OptionFault::kNoBlank:
      return line + " has no blank between width and height (" + VisibleText(line_text) + ")";
    case OptionFault::kBadWidth:
      return line + "'s width is not an integer (" + VisibleText(line_text) + ")";
    case OptionFault::kBadHeight:
      return line + "'s height is not an integer (" + VisibleText(line_text) + ")";
  }
  // Reached only by a fault value that no case names; the line number alone is still true then.
  return line;
}

std::string FaultReason(const OptionLineFault& fault, std::string_view line_text) {
  switch (fault.fault) {
    case OptionFault::kMissing:
      return "tavro.ini needs all ten lines";
    case OptionFault::kNotInteger:
      return WhyNotInteger(fault.part);
    case OptionFault::kNoBlank:
      return line_text.find('\t') != std::string_view::npos
                 ? "a tab is no blank: write the width, one blank, the height (800 600)"
                 : "write the width, one blank, the height (800 600)";
    case OptionFault::kBadWidth:
      // The line " 800 600" has nothing before its first blank. Naming that blank tells the reader
      // more than the bare "it is empty" of WhyNotInteger.
      return fault.part.empty()
                 ? "the line starts with a blank, so the width before it is empty"
                 : "the width " + VisibleText(fault.part) + ": " + WhyNotInteger(fault.part);
    case OptionFault::kBadHeight:
      return "the height after the first blank, " + VisibleText(fault.part) + ": " +
             WhyNotInteger(fault.part);
  }
  return {};
}

std::string DescribeEncoding(std::string_view bytes, std::string_view text,
                             std::string_view ansi_name) {
  if (bytes.starts_with("\xFF\xFE")) return "UTF-16 little-endian (byte-order mark)";
  if (bytes.starts_with("\xFE\xFF")) return "UTF-16 big-endian (byte-order mark)";
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    // Bytes after the mark that left no text are the sign that decoding failed; a file of the mark
    // alone is exactly three bytes and is reported as plain UTF-8.
    if (text.empty() && bytes.size() > 3) {
      return "UTF-8 by its byte-order mark, but what follows is not valid UTF-8: the whole "
             "text is read as empty";
    }
    return "UTF-8 (byte-order mark)";
  }
  // DecodeAnsi keeps valid UTF-8 as it is and maps any other byte above 0x7F
  // to a longer sequence: the text equals the bytes exactly when they were UTF-8.
  if (text != bytes) return "not UTF-8 and no byte-order mark: read as " + std::string(ansi_name);
  // An empty file passes this test too and is called ASCII.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? "ASCII" : "UTF-8 (no byte-order mark)";
}

std::string Seconds(std::uint64_t ms) {
  std::string out = std::to_string(ms / 1000);
  if (const std::uint64_t rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, which becomes "1050", then "050",
    // then "05", giving 1.05. The rest is not zero, so the trimming loop stops at a digit.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // The char8_t string makes the path read the bytes as UTF-8; a plain char string would be read
  // in the system's narrow encoding on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace quenwick::check
