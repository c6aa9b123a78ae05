// Start-up, the two ways to end, the road into the advertisement and the close
// rule. Once the launcher is ending nothing else happens: every handler checks
// `ending_` on entry and after each call that may end or handle events.

#include "app/launcher.h"

#include <exception>

#include "host/trace.h"
#include "remote/http_client.h"
#include "remote/icmp_client.h"

namespace quenwick {

Launcher::Launcher(Host& host, Network network)
    : host_(host),
      load_timeout_(host),
      display_timeout_(host),
      refresh_delay_(host, 2000),
      event_pump_(*this),
      echo_client_(std::make_unique<remote::IcmpClient>(network.icmp, event_pump_, &network.http)),
      http_client_(std::make_unique<remote::HttpClient>(network.http, event_pump_)) {
  load_timeout_.OnTimer = [this] { Guarded([this] { OnLoadTimeout(); }); };
  display_timeout_.OnTimer = [this] { Guarded([this] { OnDisplayTimeout(); }); };
  refresh_delay_.OnTimer = [this] { Guarded([this] { RefreshOptions(); }); };
  // The refresh waits for the network for seconds while it handles events:
  // inside the system's move loop it would take that loop's mouse input. The
  // time-outs only hand over to the game, which must start on time.
  refresh_delay_.held_in_modal_loops = true;
  echo_client_->OnReply = [this](const remote::EchoReply& reply) { OnEchoReply(reply); };
}

Launcher::~Launcher() = default;

template <typename F>
void Launcher::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    host_.ShowErrorReport(error.what());
  }
}

void Launcher::OnStart() {
  Guarded([this] { Start(); });
}

void Launcher::OnResize() {
  Guarded([this] { HoldWindowSize(); });
}

void Launcher::OnCloseRequest() {
  Guarded([this] { Close(); });
}

bool Launcher::OnQueryEndSession() {
  // The player is leaving the desktop, not asking for the game: signing out
  // is never held up, and nothing happens until the session really ends (it
  // may still be cancelled by another program).
  return true;
}

void Launcher::OnSessionEnd() {
  // The session ends: no game, whatever the close rule says, since the player
  // is gone and it would start only to be killed.
  if (ending_) return;
  Guarded([this] { Quit(); });
}

void Launcher::OnDocumentComplete(std::optional<std::string> text) {
  Guarded([this, &text] { OnPageComplete(text); });
}

void Launcher::OnBrowserUnavailable() {
  Guarded([this] { OnBrowserLost(); });
}

void Launcher::OnToolkitGone() {
  // Whatever the close rule says: the player did not choose to leave, and
  // nothing can be shown any more, so the game is all that is left to give.
  Guarded([this] { StartGame(); });
}

void Launcher::LauncherEventPump::HandlePendingEvents() { launcher_.host_.HandlePendingEvents(); }

void Launcher::EndRequest() {
  ending_ = true;
  host_.RequestEnd();
}

void Launcher::Start() {
  if (ending_) return;
  app_dir_ = AppDirFromExecutablePath(host_.ExecutablePath());
  host_.ChangeDirectory(app_dir_);

  const std::string ini = app_dir_ + "tavro.ini";
  if (!host_.IsRegularFile(ini)) return Quit();
  const auto lines = LoadOptionLines(ini);
  if (!lines || !ParseOptions(*lines, options_)) return Quit();

  local_game_path_ = options_.game_path;
  if (options_.game_path.empty()) return Quit();
  // Without an options server the advertisement starts before the first show.
  if (options_.options_url.empty()) return ShowAd();
  refresh_delay_.SetEnabled(true);
  Trace("refresh: wait armed");
  // The refresh ends in the advertisement more often than not: let the browser
  // start while the window waits. The two seconds already count: what the
  // browser costs to load is part of the wait, not added to it.
  host_.PrepareBrowser();
}

void Launcher::ShowAd() {
  if (ending_) return;
  if (options_.game_path.empty()) return Quit();
  // Only zero skips the advertisement; negative times pass.
  if (options_.ad_load_timeout_s == 0 || options_.ad_display_s == 0) return StartGame();
  // No browser to show the page in: no advertisement, as with a zero time.
  // The worst a missing browser may cost the player is the advertisement.
  if (!host_.BrowserAvailable()) return StartGame();

  Trace("ad: past the gate");
  ApplyWindowOptions();
  LoadAdPage();
  if (ending_) return;
  host_.HandlePendingEvents();
}

void Launcher::Quit() { EndRequest(); }

void Launcher::StartGame() {
  if (ending_) return;
  try {
    host_.ChangeDirectory(app_dir_);
  } catch (const HostError& error) {
    // The launcher's folder went away while it ran. Say so and end: staying
    // would trap a player whose every close asks for the game again.
    host_.ShowErrorReport(error.what());
    return Quit();
  }
  if (!host_.IsRegularFile(options_.game_path)) return Quit();
  Trace("game: open");
  // Ending before the game is opened: the shell may handle messages while it
  // opens a document, and a tick, a completion or a close handled in there
  // must find the launcher ending, or the game would be opened twice.
  ending_ = true;
  host_.OpenFile(options_.game_path);
  // Whether the game could be opened is not looked at: the launcher ends.
  host_.RequestEnd();
}

void Launcher::MayClose(bool& consent) {
  consent = false;
  if (options_.close_opens_game != 0) {
    StartGame();
    return;
  }
  consent = true;
}

void Launcher::Close() {
  if (ending_) return;
  bool consent = true;
  MayClose(consent);
  // The window closing is the end request.
  if (consent && !ending_) EndRequest();
}

}  // namespace quenwick
