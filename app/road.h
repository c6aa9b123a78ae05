#pragma once
// Where a run goes, decided in one place: what tavro.ini allows at start-up,
// and the advertisement's gate. The answers are values; the launcher acts on
// them, the starts without a display (Linux) or a window (Windows) take the
// game from them, and quenwick-check puts them into words.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options/options.h"

namespace quenwick {

// The start-up's answer, in the order the questions are asked.
enum class StartRoad {
  kNoOptionsFile,  // tavro.ini is not a regular file (missing, a folder, a FIFO): quit
  kUnreadable,     // it cannot be read, or holds more than kMaxOptionFileBytes: quit
  kBadOptions,     // a line breaks the options format: quit
  kNoGame,         // line 9 is empty: quit, and no server or page is asked
  kShowAd,         // no options server: the advertisement's gate at once
  kRefresh,        // line 1 names an options server: the refresh first
};

// True for the roads that end the launcher without anything.
bool Quits(StartRoad road);

struct StartUp {
  StartRoad road = StartRoad::kNoOptionsFile;
  // The file's lines, when it could be read.
  std::optional<std::vector<std::string>> lines;
  // As far as they parsed: a bad line leaves the fields before it filled.
  Options options;
  // The line that broke the format, for kBadOptions.
  std::optional<OptionLineFault> fault;
};

// Reads `app_dir` + "tavro.ini" and answers. `is_regular_file` is asked
// first: what is not a regular file is never opened (a FIFO would block).
StartUp DecideStartUp(const std::string& app_dir,
                      const std::function<bool(const std::string&)>& is_regular_file);

// The advertisement's gate, in its order. Only zero skips the advertisement;
// negative times pass.
enum class AdGate {
  kNoGame,           // line 9 is empty: quit
  kZeroLoadTime,     // line 4 is 0: the game at once
  kZeroDisplayTime,  // line 5 is 0: the game at once
  kOpen,             // the advertisement, where a browser can show it
};

AdGate PassAdGate(const Options& options);

}  // namespace quenwick
