// Charsets on Linux: glibc's iconv knows every IANA name and most aliases.

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "remote/ascii.h"
#include "remote/charset.h"

namespace quenwick::remote {
namespace {

// Names go to iconv_open, which also reads "//TRANSLIT"-style suffixes and
// paths to gconv modules; IANA names need none of those characters.
bool IsPlausibleCharsetName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
  });
}

// glibc's UTF-16 and UTF-32 decoders swallow a leading byte-order mark; naming
// the byte order it announces keeps the mark in the text as U+FEFF.
std::string KeepByteOrderMark(std::string_view bytes, std::string_view name) {
  auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  using namespace std::string_view_literals;
  if (EqualsIgnoringCase(name, "UTF-16") || EqualsIgnoringCase(name, "UTF16")) {
    if (starts("\xFF\xFE"sv)) return "UTF-16LE";
    if (starts("\xFE\xFF"sv)) return "UTF-16BE";
  }
  if (EqualsIgnoringCase(name, "UTF-32") || EqualsIgnoringCase(name, "UTF32")) {
    if (starts("\xFF\xFE\x00\x00"sv)) return "UTF-32LE";
    if (starts("\x00\x00\xFE\xFF"sv)) return "UTF-32BE";
  }
  return std::string(name);
}

class IconvHandle {
 public:
  explicit IconvHandle(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::optional<std::string> IconvToUtf8(std::string_view bytes, const std::string& charset) {
  IconvHandle cd(charset);
  if (!cd.ok()) return std::nullopt;
  // Four bytes of UTF-8 per input byte covers every single- and multi-byte
  // set; the loop still grows the buffer rather than trust that.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  bool flushing = false;
  while (true) {
    char* out_at = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &out_at, &out_left)
                              : iconv(cd.get(), &in, &in_left, &out_at, &out_left);
    int error = errno;
    used = static_cast<std::size_t>(out_at - out.data());
    if (rc == static_cast<std::size_t>(-1)) {
      if (error != E2BIG) return std::nullopt;  // EILSEQ, or EINVAL: cut-off sequence
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) break;
    flushing = true;  // then write out any shift sequence a stateful set still owes
  }
  out.resize(used);
  return out;
}

}  // namespace

std::optional<std::string> CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  if (!IsPlausibleCharsetName(charset)) return std::nullopt;
  return IconvToUtf8(bytes, KeepByteOrderMark(bytes, charset));
}

}  // namespace quenwick::remote
