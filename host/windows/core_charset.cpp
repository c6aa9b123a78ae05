// Charsets on Windows: IANA names and their common aliases mapped to the code
// pages MultiByteToWideChar knows. UTF-16, UTF-32 and US-ASCII are decoded here
// instead, since MultiByteToWideChar refuses 1200, 1201, 12000 and 12001, and
// maps the high half of 20127 rather than rejecting it as iconv does.

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "host/windows/win_text.h"
#include "options/options.h"
#include "remote/ascii.h"
#include "remote/charset.h"

namespace quenwick::remote {
namespace {

// Each of these five needs its own case in CharsetToUtf8: without one it would fall to the default
// there and reach MultiByteToWideChar.
constexpr unsigned kUtf16Le = 1200;
constexpr unsigned kUtf16Be = 1201;
constexpr unsigned kUtf32Le = 12000;
constexpr unsigned kUtf32Be = 12001;
constexpr unsigned kUsAscii = 20127;
// Our own marks for "UTF-16" and "UTF-32" without an order: a leading
// byte-order mark picks it, else little-endian, as glibc reads them on x86.
constexpr unsigned kUtf16AnyOrder = 0x10000 + kUtf16Le;
// The added 0x10000 lifts both marks above the real code pages in the table, the highest of which
// is CP_UTF8, 65001: the marks come to 66736 and 77536, so they cannot be mistaken for one.
constexpr unsigned kUtf32AnyOrder = 0x10000 + kUtf32Le;

// One spelling of a charset's name and the code page, or mark of our own, that it selects. Many
// rows may share a code page.
struct Charset {
  std::string_view name;
  unsigned code_page;
};

// IANA's names and aliases (and the spellings glibc also takes, so a server
// is read alike on both systems). Sets Windows has no code page for, such as
// ISO-8859-10, -14 and -16, are left out and read as ISO-8859-1.
constexpr Charset kCharsets[] = {
    {"utf-8", CP_UTF8},
    {"utf8", CP_UTF8},
    {"unicode-1-1-utf-8", CP_UTF8},
    {"utf-16", kUtf16AnyOrder},
    {"utf16", kUtf16AnyOrder},
    {"utf-16le", kUtf16Le},
    {"utf-16be", kUtf16Be},
    {"utf-32", kUtf32AnyOrder},
    {"utf32", kUtf32AnyOrder},
    {"utf-32le", kUtf32Le},
    {"utf-32be", kUtf32Be},
    {"us-ascii", kUsAscii},
    {"ascii", kUsAscii},
    {"us", kUsAscii},
    {"iso-ir-6", kUsAscii},
    {"ansi_x3.4-1968", kUsAscii},
    {"ansi_x3.4-1986", kUsAscii},
    {"iso_646.irv:1991", kUsAscii},
    {"iso646-us", kUsAscii},
    {"ibm367", kUsAscii},
    {"cp367", kUsAscii},
    {"csascii", kUsAscii},
    {"iso-8859-1", 28591},
    {"iso_8859-1", 28591},
    {"iso8859-1", 28591},
    {"iso_8859-1:1987", 28591},
    {"iso-ir-100", 28591},
    {"latin1", 28591},
    {"l1", 28591},
    {"ibm819", 28591},
    {"cp819", 28591},
    {"csisolatin1", 28591},
    {"iso-8859-2", 28592},
    {"iso_8859-2", 28592},
    {"iso8859-2", 28592},
    {"iso_8859-2:1987", 28592},
    {"iso-ir-101", 28592},
    {"latin2", 28592},
    {"l2", 28592},
    {"csisolatin2", 28592},
    {"iso-8859-3", 28593},
    {"iso_8859-3", 28593},
    {"iso8859-3", 28593},
    {"iso_8859-3:1988", 28593},
    {"iso-ir-109", 28593},
    {"latin3", 28593},
    {"l3", 28593},
    {"csisolatin3", 28593},
    {"iso-8859-4", 28594},
    {"iso_8859-4", 28594},
    {"iso8859-4", 28594},
    {"iso_8859-4:1988", 28594},
    {"iso-ir-110", 28594},
    {"latin4", 28594},
    {"l4", 28594},
    {"csisolatin4", 28594},
    {"iso-8859-5", 28595},
    {"iso_8859-5", 28595},
    {"iso8859-5", 28595},
    {"iso_8859-5:1988", 28595},
    {"iso-ir-144", 28595},
    {"cyrillic", 28595},
    {"csisolatincyrillic", 28595},
    {"iso-8859-6", 28596},
    {"iso_8859-6", 28596},
    {"iso8859-6", 28596},
    {"iso_8859-6:1987", 28596},
    {"iso-ir-127", 28596},
    {"ecma-114", 28596},
    {"asmo-708", 28596},
    {"arabic", 28596},
    {"csisolatinarabic", 28596},
    {"iso-8859-7", 28597},
    {"iso_8859-7", 28597},
    {"iso8859-7", 28597},
    {"iso_8859-7:1987", 28597},
    {"iso-ir-126", 28597},
    {"elot_928", 28597},
    {"ecma-118", 28597},
    {"greek", 28597},
    {"greek8", 28597},
    {"csisolatingreek", 28597},
    {"iso-8859-8", 28598},
    {"iso_8859-8", 28598},
    {"iso8859-8", 28598},
    {"iso_8859-8:1988", 28598},
    {"iso-ir-138", 28598},
    {"hebrew", 28598},
    {"csisolatinhebrew", 28598},
    {"iso-8859-9", 28599},
    {"iso_8859-9", 28599},
    {"iso8859-9", 28599},
    {"iso_8859-9:1989", 28599},
    {"iso-ir-148", 28599},
    {"latin5", 28599},
    {"l5", 28599},
    {"csisolatin5", 28599},
    {"iso-8859-11", 874},
    {"tis-620", 874},
    {"windows-874", 874},
    {"cp874", 874},
    {"iso-8859-13", 28603},
    {"iso_8859-13", 28603},
    {"iso8859-13", 28603},
    {"iso-8859-15", 28605},
    {"iso_8859-15", 28605},
    {"iso8859-15", 28605},
    {"latin-9", 28605},
    {"latin9", 28605},
    {"windows-1250", 1250},
    {"cp1250", 1250},
    {"windows-1251", 1251},
    {"cp1251", 1251},
    {"windows-1252", 1252},
    {"cp1252", 1252},
    {"cswindows1252", 1252},
    {"windows-1253", 1253},
    {"cp1253", 1253},
    {"windows-1254", 1254},
    {"cp1254", 1254},
    {"windows-1255", 1255},
    {"cp1255", 1255},
    {"windows-1256", 1256},
    {"cp1256", 1256},
    {"windows-1257", 1257},
    {"cp1257", 1257},
    {"windows-1258", 1258},
    {"cp1258", 1258},
    {"koi8-r", 20866},
    {"cskoi8r", 20866},
    {"koi8-u", 21866},
    {"ibm437", 437},
    {"cp437", 437},
    {"437", 437},
    {"cspc8codepage437", 437},
    {"ibm850", 850},
    {"cp850", 850},
    {"850", 850},
    {"cspc850multilingual", 850},
    {"ibm852", 852},
    {"cp852", 852},
    {"852", 852},
    {"ibm866", 866},
    {"cp866", 866},
    {"866", 866},
    {"csibm866", 866},
    {"macintosh", 10000},
    {"mac", 10000},
    {"csmacintosh", 10000},
    {"x-mac-cyrillic", 10007},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"ms_kanji", 932},
    {"csshiftjis", 932},
    {"windows-31j", 932},
    {"cp932", 932},
    {"euc-jp", 20932},
    {"eucjp", 20932},
    {"cseucpkdfmtjapanese", 20932},
    {"extended_unix_code_packed_format_for_japanese", 20932},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50220},
    {"gb2312", 936},
    {"csgb2312", 936},
    {"euc-cn", 936},
    {"gbk", 936},
    {"cp936", 936},
    {"ms936", 936},
    {"windows-936", 936},
    {"gb18030", 54936},
    {"big5", 950},
    {"csbig5", 950},
    {"cp950", 950},
    {"euc-kr", 949},
    {"cseuckr", 949},
    {"ks_c_5601-1987", 949},
    {"ks_c_5601-1989", 949},
    {"iso-ir-149", 949},
    {"korean", 949},
    {"cp949", 949},
    {"windows-949", 949},
};

// A linear search that ignores case but needs the whole name: "UTF-8" finds the "utf-8" row, while
// "latin-1" finds nothing, as only "latin1" is listed. Blanks or quotes around a name are not
// stripped here.
std::optional<unsigned> CodePageOf(std::string_view name) {
  for (const Charset& charset : kCharsets) {
    if (EqualsIgnoringCase(charset.name, name)) return charset.code_page;
  }
  return std::nullopt;
}

// Joins `size` bytes into one number, most significant byte first; for little-endian it walks from
// the last byte back. The bytes 41 00 give 0x0041 little-endian and 0x4100 big-endian. Nothing is
// checked against the end of the text, so the caller must know that at + size lies within it.
char32_t ReadUnit(std::string_view bytes, std::size_t at, std::size_t size, bool big_endian) {
  char32_t unit = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // By way of unsigned char, since a negative char would spread its sign over the upper bits and
    // spoil the bytes joined so far.
    const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : size - 1 - i)]);
    unit = unit << 8 | byte;
  }
  return unit;
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Strict, as iconv is: an odd byte, a lone surrogate or a code point beyond
// U+10FFFF voids the whole text. The mark, if any, stays as U+FEFF.
std::optional<std::string> DecodeUtf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // The worst case is three UTF-8 bytes for a two-byte unit; a surrogate pair turns four bytes
  // into four. The string therefore never has to grow in the loop.
  out.reserve(bytes.size() * 3 / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = ReadUnit(bytes, i, 2, big_endian);
    if (!IsSurrogate(unit)) {
      AppendUtf8(out, unit);
      continue;
    }
    // A pair must begin with a high surrogate, D800 to DBFF, and have two more bytes after it. The
    // size test has to precede the next ReadUnit, which would otherwise read past the end when a
    // text stops after its high half.
    if (unit > 0xDBFF || i + 4 > bytes.size()) return std::nullopt;
    const char32_t low = ReadUnit(bytes, i + 2, 2, big_endian);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    // Each half carries ten bits of the distance from 0x10000. For D83D DE00 that is 0x3D << 10 =
    // 0xF400, plus 0x200, plus 0x10000: U+1F600.
    AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    // Steps over the low half; the loop's own step passes the high one.
    i += 2;
  }
  return out;
}

std::optional<std::string> DecodeUtf32(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  // Four bytes in make at most four bytes of UTF-8, so the input's size is enough.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const char32_t c = ReadUnit(bytes, i, 4, big_endian);
    // Every unit is a whole code point here, so a surrogate is an error even when its other half
    // follows.
    if (c > 0x10FFFF || IsSurrogate(c)) return std::nullopt;
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::string> DecodeAscii(std::string_view bytes) {
  if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  // ASCII is already valid UTF-8, so a copy is the whole conversion.
  return std::string(bytes);
}

std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned code_page) {
  if (!IsValidCodePage(code_page)) return std::nullopt;  // not installed on this system
  // MultiByteToWideChar counts in int, so this must be ruled out before the cast below.
  if (bytes.size() > INT_MAX) return std::nullopt;
  // The ISO-2022 family takes no flags: MB_ERR_INVALID_CHARS fails the call.
  const DWORD flags = code_page >= 50220 && code_page <= 50229 ? 0 : MB_ERR_INVALID_CHARS;
  const int length = static_cast<int>(bytes.size());
  // The first call has no buffer and only counts the UTF-16 units; the second fills a string of
  // just that size. As the length is passed explicitly, zero bytes in the text are converted like
  // others and no terminator is counted.
  const int units = MultiByteToWideChar(code_page, flags, bytes.data(), length, nullptr, 0);
  if (units <= 0) return std::nullopt;  // ERROR_NO_UNICODE_TRANSLATION: not valid in the set
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(code_page, flags, bytes.data(), length, wide.data(), units) != units) {
    return std::nullopt;
  }
  return host::Narrow(wide);
}

}  // namespace

// The caller gets nullopt both for a name that is not in the table and for bytes that are not
// valid in the charset, and cannot tell the two apart.
std::optional<std::string> CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  const std::optional<unsigned> code_page = CodePageOf(charset);
  if (!code_page) return std::nullopt;
  // Stands after the look-up, so an unknown name gives nullopt even without any bytes. Empty text
  // must not go further: MultiByteToWideChar fails on a length of zero, which DecodeCodePage would
  // report as invalid text.
  if (bytes.empty()) return std::string();
  using namespace std::string_view_literals;
  switch (*code_page) {
    case kUtf16AnyOrder:
      // FE FF is U+FEFF in big-endian order. Text that starts with FF FE fails this test just as
      // text without a mark does, and both are read as little-endian.
      return DecodeUtf16(bytes, bytes.starts_with("\xFE\xFF"sv));
    case kUtf16Le:
    case kUtf16Be:
      return DecodeUtf16(bytes, *code_page == kUtf16Be);
    case kUtf32AnyOrder:
      // The sv suffix keeps all four bytes. As a plain C string the mark would end at its first
      // zero byte, and starts_with would then hold for every text.
      return DecodeUtf32(bytes, bytes.starts_with("\x00\x00\xFE\xFF"sv));
    case kUtf32Le:
    case kUtf32Be:
      return DecodeUtf32(bytes, *code_page == kUtf32Be);
    case kUsAscii:
      return DecodeAscii(bytes);
    default:
      return DecodeCodePage(bytes, *code_page);
  }
}

}  // namespace quenwick::remote
