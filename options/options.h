#pragma once
// Options and the ten-line options text shared by tavro.ini and the options server.
// Texts are UTF-8 std::strings; a NUL character is a '\0' byte.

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

// Lines of a text: CR LF, CR and LF end a line; a NUL ends the whole text.
std::vector<std::string> SplitOptionLines(std::string_view text);

// The lines of an options file, or nullopt when it cannot be opened or read.
std::optional<std::vector<std::string>> LoadOptionLines(const std::string& path);

// Fills `target` from the first ten lines. Stops at the first bad line, leaving
// the fields before it filled, and returns false.
bool ParseOptions(const std::vector<std::string>& lines, Options& target);

// One value by the integer rule; nullopt when the text breaks it.
std::optional<std::int32_t> ParseInteger(std::string_view text);

// Bytes without a byte-order mark as text: UTF-8 when they are valid UTF-8,
// otherwise Windows-1252 with every byte mapped (NUL stays NUL).
std::string DecodeAnsi(std::string_view bytes);

// The bytes of an options file as text, decoded by their byte-order mark:
// FF FE UTF-16LE, FE FF UTF-16BE, EF BB BF UTF-8 (empty when any sequence is
// invalid), none DecodeAnsi. The mark itself is dropped. Never fails.
std::string DecodeOptionBytes(std::string_view bytes);

}  // namespace quenwick
