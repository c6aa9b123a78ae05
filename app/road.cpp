/*
 * Answers which way a run goes without acting on it. The start-up questions stop at the first that
 * fails, so a later one may rely on the earlier answers; the gate reads only the options handed
 * in.
 */
#include "app/road.h"

namespace quenwick {

bool Quits(StartRoad road) {
  // A road added without a case here returns false, so the launcher would carry on.
  switch (road) {
    case StartRoad::kNoOptionsFile:
    case StartRoad::kUnreadable:
    case StartRoad::kBadOptions:
    case StartRoad::kNoGame:
      return true;
    case StartRoad::kShowAd:
    case StartRoad::kRefresh:
      break;
  }
  return false;
}

StartUp DecideStartUp(const std::string& app_dir,
                      const std::function<bool(const std::string&)>& is_regular_file) {
  StartUp start;
  const std::string ini = app_dir + "tavro.ini";
  // The default road already says there is no options file.
  if (!is_regular_file(ini)) return start;
  start.lines = LoadOptionLines(ini);
  if (!start.lines) {
    start.road = StartRoad::kUnreadable;
    return start;
  }
  start.fault = ParseOptionsWithFault(*start.lines, start.options);
  if (start.fault) {
    start.road = StartRoad::kBadOptions;
  } else if (start.options.game_path.empty()) {
    start.road = StartRoad::kNoGame;
  } else {
    start.road = start.options.options_url.empty() ? StartRoad::kShowAd : StartRoad::kRefresh;
  }
  return start;
}

AdGate PassAdGate(const Options& options) {
  if (options.game_path.empty()) return AdGate::kNoGame;
  if (options.ad_load_timeout_s == 0) return AdGate::kZeroLoadTime;
  if (options.ad_display_s == 0) return AdGate::kZeroDisplayTime;
  return AdGate::kOpen;
}

}  // namespace quenwick
