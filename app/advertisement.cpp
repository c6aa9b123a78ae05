// The advertisement: the load time-out, the display time-out and the page's
// close signal.

#include "app/launcher.h"
#include "host/trace.h"

namespace quenwick {

void Launcher::LoadAdPage() {
  page_loading_ = true;
  try {
    host_.Navigate(options_.ad_url, ad_source_);
  } catch (const HostError&) {
    // The address refused (a server's file: address, a scheme of another
    // program) or the browser unable to start loading it: no page will come,
    // and only the load time-out would end the wait (never, when negative).
    return OnBrowserLost();
  }
  // A browser that cannot go on may say so inside the call.
  if (ending_) return;
  Trace("ad: page asked for");
  load_timeout_.SetInterval(TimerIntervalMs(options_.ad_load_timeout_s));
  load_timeout_.SetEnabled(true);
}

void Launcher::OnPageComplete(const std::optional<std::string>& document) {
  Trace("ad: completion");
  page_loading_ = false;
  load_timeout_.SetEnabled(false);

  if (document == "close") return Close();

  // Setting the same interval and state again leaves a running countdown
  // alone, so later completions never extend the display time.
  if (options_.ad_display_s > 0) {
    display_timeout_.SetInterval(TimerIntervalMs(options_.ad_display_s));
    display_timeout_.SetEnabled(true);
  }
}

void Launcher::OnBrowserLost() {
  // While the page loads nothing but the load time-out would end the wait for
  // it; go to the game now. Before the page was asked for, ShowAd's gate sees
  // the browser gone; after it completed, the display time-out ends it.
  if (!page_loading_) return;
  page_loading_ = false;
  load_timeout_.SetEnabled(false);
  StartGame();
}

// At a time-out the game waits for the events that came before it: a close
// or a completion with the close signal already on its way is taken first.
void Launcher::OnLoadTimeout() {
  page_loading_ = false;
  load_timeout_.SetEnabled(false);
  PostStep(&Launcher::StartGame);
}

void Launcher::OnDisplayTimeout() {
  display_timeout_.SetEnabled(false);
  PostStep(&Launcher::StartGame);
}

}  // namespace quenwick
