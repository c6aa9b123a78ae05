#pragma once
// The ten lines of tavro.ini as the runs of the real binaries write them:
// the Linux runs (tests/gui/support_e2e.h) and the Windows runs under Wine
// (tests/wine/support_wine.h) share the fields and their order; each harness
// names its platform for the defaults that differ, and writes the lines with
// its own line ends.

#include <array>
#include <string>

namespace quenwick::harness {

enum class Platform { kLinux, kWindows };

// The ten option lines, named after the record's fields. The defaults take
// the direct road straight to the game; tests change what they exercise.
template <Platform platform>
struct BasicIni {
  static constexpr bool kWindows = platform == Platform::kWindows;

  std::string options_url{};
  std::string ad_url{};
  std::string refresh_budget_s = "10";
  std::string ad_load_timeout_s = "0";
  std::string ad_display_s = "10";
  std::string window_size = "640 480";
  std::string caption = kWindows ? "Tavro Racing" : "Quenwick";
  std::string icon_path{};
  std::string game_path = kWindows ? "game.exe" : "game";  // the fake game each harness adds
  std::string close_opens_game = "1";

  std::array<std::string, 10> Lines() const {
    return {options_url, ad_url,  refresh_budget_s, ad_load_timeout_s, ad_display_s,
            window_size, caption, icon_path,        game_path,         close_opens_game};
  }
};

}  // namespace quenwick::harness
