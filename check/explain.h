#pragma once
// The check's words for what the options format decided: a value made
// visible, why a number line is refused, how a file's bytes are read. The
// decisions themselves are options/options.h's; nothing here decides.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "options/options.h"

namespace quenwick::check {

// The record's name of line `number`'s field (1 to 10).
std::string_view FieldName(std::size_t number);

// `text` in double quotes, blanks kept as they are, and characters a reader
// cannot see as <tab>, <CR>, <NUL>, <U+00A0> and the like. Longer texts are
// cut after `limit` characters, saying how many bytes there were.
std::string VisibleText(std::string_view text, std::size_t limit = 100);
// The same without the quotes, for texts that hold no blanks at their ends.
std::string VisibleBare(std::string_view text, std::size_t limit = 200);

// Why the integer rule refuses `text`, for a person: "it ends with a blank".
std::string WhyNotInteger(std::string_view text);

// One line about the first fault, as the road names it:
// line 4 is not an integer ("15 ").
std::string FaultSummary(const OptionLineFault& fault, std::string_view line_text,
                         std::size_t line_count);
// What is wrong in detail, to follow the summary; `line_text` is the whole line.
std::string FaultReason(const OptionLineFault& fault, std::string_view line_text);

// How the launcher reads the bytes of an options file, given the text they
// decoded to: the byte-order mark, UTF-8, or `ansi_name`.
std::string DescribeEncoding(std::string_view bytes, std::string_view text,
                             std::string_view ansi_name);

// Milliseconds as seconds for a person: 15000 "15", 704 "0.704".
std::string Seconds(std::uint64_t ms);

// The launcher's paths are UTF-8 on either platform.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace quenwick::check
