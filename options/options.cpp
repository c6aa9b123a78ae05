#include "options/options.h"

#include <array>
#include <cstddef>

#include "options/local_path.h"

namespace quenwick {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. The second byte's range carries all three
// rules, so only it varies by lead byte.
bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Windows-1252 from 0x80 to 0x9F; the rest of the page is Latin-1. The five
// holes (81, 8D, 8F, 90, 9D) map to the C1 controls of the same value, as
// MultiByteToWideChar does, so no byte is ever lost.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (first << 8 | second) : (second << 8 | first);
  };
  const auto is_high = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto is_low = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };

  std::string out;
  out.reserve(bytes.size());
  const std::size_t end = bytes.size() & ~std::size_t{1};  // an odd last byte is no unit
  for (std::size_t i = 0; i < end; i += 2) {
    const char32_t unit = unit_at(i);
    if (is_high(unit) && i + 2 < end && is_low(unit_at(i + 2))) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 2) - 0xDC00));
      i += 2;
    } else if (is_high(unit) || is_low(unit)) {
      AppendUtf8(out, kReplacementCharacter);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

std::optional<std::int32_t> ParseHex(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t pattern = 0;
  int significant = 0;
  for (const char c : digits) {
    if (!IsHexDigit(c)) return std::nullopt;
    if (significant == 0 && c == '0') continue;
    if (++significant > 8) return std::nullopt;
    pattern = pattern << 4 | HexValue(c);
  }
  // The digits are a bit pattern, not a magnitude: "-" negates it modulo 2^32.
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

std::optional<std::int32_t> ParseDecimal(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;  // also keeps long inputs from overflowing
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > kLimit - 1) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string DecodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    const char32_t c = (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b;
    AppendUtf8(out, c);
  }
  return out;
}

std::vector<std::string> SplitOptionLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t stop = text.find_first_of(std::string_view("\r\n\0", 3), pos);
    if (stop == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, stop - pos));
    pos = stop;
    if (text[pos] == '\0') break;
    if (text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    // A NUL right after a line end still ends the text, without a line of its own.
    if (pos < text.size() && text[pos] == '\0') break;
  }
  return lines;
}

std::optional<std::int32_t> ParseInteger(std::string_view text) {
  std::size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    return ParseHex(rest.substr(1), negative);
  }
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    return ParseHex(rest.substr(2), negative);
  }
  return ParseDecimal(rest, negative);
}

std::optional<OptionLineFault> ParseOptionLine(std::size_t number, std::string_view text,
                                               Options& target) {
  const auto refused = [&](OptionFault fault, std::string_view part) {
    return std::optional<OptionLineFault>(OptionLineFault{number, fault, std::string(part)});
  };
  const auto integer = [&](std::int32_t& field) -> std::optional<OptionLineFault> {
    const auto value = ParseInteger(text);
    if (!value) return refused(OptionFault::kNotInteger, text);
    field = *value;
    return std::nullopt;
  };
  switch (number) {
    case 1:
      target.options_url = text;
      return std::nullopt;
    case 2:
      target.ad_url = text;
      return std::nullopt;
    case 3:
      return integer(target.refresh_budget_s);
    case 4:
      return integer(target.ad_load_timeout_s);
    case 5:
      return integer(target.ad_display_s);
    case 6: {
      const std::size_t cut = text.find(' ');
      // Without a blank the width would be empty.
      if (cut == std::string_view::npos) return refused(OptionFault::kNoBlank, {});
      const auto x = ParseInteger(text.substr(0, cut));
      if (!x) return refused(OptionFault::kBadWidth, text.substr(0, cut));
      target.window_size.width = *x;
      const auto y = ParseInteger(text.substr(cut + 1));
      if (!y) return refused(OptionFault::kBadHeight, text.substr(cut + 1));
      target.window_size.height = *y;
      return std::nullopt;
    }
    case 7:
      target.caption = text;
      return std::nullopt;
    case 8:
      target.icon_path = text;
      return std::nullopt;
    case 9:
      target.game_path = text;
      return std::nullopt;
    case 10: {
      std::int32_t close_opens_game = 0;
      if (auto fault = integer(close_opens_game)) return fault;
      target.close_opens_game =
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(close_opens_game) & 0xFF);
      return std::nullopt;
    }
  }
  return std::nullopt;  // lines after the tenth are ignored
}

std::optional<OptionLineFault> ParseOptionsWithFault(const std::vector<std::string>& lines,
                                                     Options& target) {
  // Line numbers count from 1, as the file's author counts them.
  for (std::size_t number = 1; number <= 10; ++number) {
    if (number > lines.size()) return OptionLineFault{number, OptionFault::kMissing, {}};
    if (auto fault = ParseOptionLine(number, lines[number - 1], target)) return fault;
  }
  return std::nullopt;
}

bool ParseOptions(const std::vector<std::string>& lines, Options& target) {
  return !ParseOptionsWithFault(lines, target);
}

Options MergeServerOptions(const Options& server, const std::string& local_game_path) {
  Options merged = server;
  merged.game_path = local_game_path;
  // The server speaks plain HTTP, so anyone on the player's network can answer
  // for it; a share it names would be opened on the window's thread, with the
  // player's sign-in offered to that host.
  if (!NamesLocalFile(merged.icon_path)) merged.icon_path.clear();
  return merged;
}

std::string DecodeAnsi(std::string_view bytes) {
  // Files written on Linux are UTF-8, files from Windows mostly in its ANSI
  // code page; a text in an 8-bit page that happens to be valid UTF-8 is rare
  // enough to read as UTF-8.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return DecodeAnsiCodePage(bytes);
}

std::string DecodeOptionBytes(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    const std::string_view rest = bytes.substr(3);
    // A marked file promises UTF-8; one broken sequence voids the whole text.
    return IsValidUtf8(rest) ? std::string(rest) : std::string();
  }
  return DecodeAnsi(bytes);
}

}  // namespace quenwick
