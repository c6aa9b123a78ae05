// The advertisement: the load time-out, the display time-out and the page's
// close signal.

#include "window/form1.h"

namespace quenwick {

std::uint32_t TimerIntervalMs(std::int32_t seconds) {
  // Unsigned arithmetic wraps exactly like the 32-bit product does.
  return static_cast<std::uint32_t>(seconds) * 1000u;
}

void TForm1::BeginAdPage() {
  host_.Navigate(opt.url_ad);
  Timer1.SetInterval(TimerIntervalMs(opt.max_time_ldng_ad));
  Timer1.SetEnabled(true);
}

bool ReadDocumentText(const std::optional<std::string>& document, std::vector<std::string>& list) {
  if (!document) return false;
  list.push_back(*document);
  return true;
}

void TForm1::WebBrowser1DocumentComplete(const std::optional<std::string>& document) {
  if (ending_) return;
  Timer1.SetEnabled(false);

  std::vector<std::string> list;
  if (ReadDocumentText(document, list) && list.front() == "close") {
    Close();
    return;
  }

  // Setting the same interval and state again leaves a running countdown
  // alone, so later completions never extend the display time.
  if (opt.max_time_ad > 0) {
    Timer2.SetInterval(TimerIntervalMs(opt.max_time_ad));
    Timer2.SetEnabled(true);
  }
  host_.ProcessMessages();
}

void TForm1::WebBrowser1Unavailable() {
  if (ending_) return;
  // While the page loads nothing but the load time-out would end the wait for
  // it; go to the game now. Before the page was asked for, ShowAd's gate sees
  // the browser gone; after it completed, the display time-out ends it.
  if (!Timer1.Enabled()) return;
  Timer1.SetEnabled(false);
  StartGame();
}

void TForm1::Timer1Timer() {
  if (ending_) return;
  Timer1.SetEnabled(false);
  host_.ProcessMessages();
  if (ending_) return;
  StartGame();
}

void TForm1::Timer2Timer() {
  if (ending_) return;
  Timer2.SetEnabled(false);
  host_.ProcessMessages();
  if (ending_) return;
  StartGame();
}

}  // namespace quenwick
