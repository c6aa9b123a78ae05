#pragma once
// Options and the ten-line options text shared by tavro.ini and the options server.
// Texts are UTF-8 std::strings; a NUL character is a '\0' byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick {

struct WindowSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct Options {
  std::string options_url;
  std::string ad_url;
  std::int32_t refresh_budget_s = 0;   // seconds
  std::int32_t ad_load_timeout_s = 0;  // seconds
  std::int32_t ad_display_s = 0;       // seconds
  WindowSize window_size;              // client width and height, pixels
  std::string caption;
  std::string icon_path;
  std::string game_path;
  std::uint8_t close_opens_game = 0;
  bool operator==(const Options&) const = default;
};

// Appends code point `c` to `out` as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Lines of a text: CR LF, CR and LF end a line; a NUL ends the whole text.
std::vector<std::string> SplitOptionLines(std::string_view text);

// The lines of an options file, or nullopt when it cannot be opened or read,
// is a folder, or holds more than kMaxOptionFileBytes. In
// host/<platform>/core_options_file.cpp.
std::optional<std::vector<std::string>> LoadOptionLines(const std::string& path);

// Fills `target` from the first ten lines. Stops at the first bad line, leaving
// the fields before it filled, and returns false.
bool ParseOptions(const std::vector<std::string>& lines, Options& target);

// Why a line breaks the options format.
enum class OptionFault {
  kMissing,     // the text ends before this line
  kNotInteger,  // a number line that the integer rule refuses
  kNoBlank,     // the size line has no blank between width and height
  kBadWidth,    // the size line's text before its first blank is no integer
  kBadHeight,   // the size line's text after its first blank is no integer
};

struct OptionLineFault {
  std::size_t line = 0;  // 1 to 10, as the file's author counts
  OptionFault fault = OptionFault::kMissing;
  std::string part;  // the text the integer rule refused; empty for the others
  bool operator==(const OptionLineFault&) const = default;
};

// Line `number` (1 to 10) of an options text by its own rule, into its field
// of `target`; the size line fills the width before it reads the height.
// nullopt when the line is good. Never kMissing.
std::optional<OptionLineFault> ParseOptionLine(std::size_t number, std::string_view text,
                                               Options& target);

// ParseOptions, telling which line stopped it and why: nullopt when all ten
// are good. ParseOptions is this, so the two cannot disagree.
std::optional<OptionLineFault> ParseOptionsWithFault(const std::vector<std::string>& lines,
                                                     Options& target);

// The options in force after a refresh: every value of the server's but the
// game, which only tavro.ini decides. A server's icon path that may name
// another machine or a device (NamesLocalFile) becomes empty: no icon file.
Options MergeServerOptions(const Options& server, const std::string& local_game_path);

// One value by the integer rule; nullopt when the text breaks it.
std::optional<std::int32_t> ParseInteger(std::string_view text);

// Bytes without a byte-order mark as text: UTF-8 when they are valid UTF-8,
// otherwise DecodeAnsiCodePage.
std::string DecodeAnsi(std::string_view bytes);

// Bytes in the system's ANSI code page, every byte mapped (NUL stays NUL).
// Linux has none and reads Windows-1252; on Windows GetACP()'s page, or
// Windows-1252 where that is UTF-8 or cannot map the bytes.
// In host/<platform>/core_ansi_code_page.cpp.
std::string DecodeAnsiCodePage(std::string_view bytes);

// Bytes as Windows-1252, every byte mapped: the five bytes the page leaves
// unassigned become the C1 controls of the same value.
std::string DecodeWindows1252(std::string_view bytes);

// tavro.ini is ten short lines; a file larger than this is not one, and
// LoadOptionLines refuses it rather than read it all into memory.
inline constexpr std::size_t kMaxOptionFileBytes = 1024 * 1024;

// The bytes of an options file as text, decoded by their byte-order mark:
// FF FE UTF-16LE, FE FF UTF-16BE, EF BB BF UTF-8 (empty when any sequence is
// invalid), none DecodeAnsi. The mark itself is dropped. Never fails.
std::string DecodeOptionBytes(std::string_view bytes);

}  // namespace quenwick
