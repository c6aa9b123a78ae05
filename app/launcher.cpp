// Start-up, the two ways to end, the road into the advertisement and the close
// rule. Once the launcher is ending nothing else happens: every handler the
// host runs checks `ending_` on entry (Handle), and no handler handles events
// inside itself, so nothing runs in the middle of another. Where a step must
// let the events already waiting go first, it is posted behind them.

#include "app/launcher.h"

#include <cstdint>
#include <exception>

#include "app/road.h"
#include "host/trace.h"

namespace quenwick {

namespace {

// How often the probe and the download look at the network.
constexpr std::uint32_t kNetworkStepMs = 10;

}  // namespace

Launcher::Launcher(Host& host, Network network)
    : host_(host),
      load_timeout_(host),
      display_timeout_(host),
      refresh_delay_(host, 2000),
      network_step_(host, kNetworkStepMs),
      echo_client_(std::make_unique<remote::IcmpClient>(network.icmp, &network.http)),
      http_client_(std::make_unique<remote::HttpClient>(network.http)) {
  load_timeout_.OnTimer = [this] { Handle([this] { OnLoadTimeout(); }); };
  display_timeout_.OnTimer = [this] { Handle([this] { OnDisplayTimeout(); }); };
  refresh_delay_.OnTimer = [this] { Handle([this] { RefreshOptions(); }); };
  network_step_.OnTimer = [this] { Handle([this] { StepNetwork(); }); };
}

Launcher::~Launcher() = default;

template <typename F>
void Launcher::Handle(F&& handler) {
  if (ending_) return;
  try {
    handler();
  } catch (const std::exception& error) {
    host_.ShowErrorReport(error.what());
  }
}

void Launcher::PostStep(void (Launcher::*step)()) {
  host_.Post([this, step] { Handle([this, step] { (this->*step)(); }); });
}

void Launcher::OnStart() {
  Handle([this] { Start(); });
}

void Launcher::OnResize() {
  Handle([this] { HoldWindowSize(); });
}

void Launcher::OnCloseRequest() {
  Handle([this] { Close(); });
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
  Handle([this] { Quit(); });
}

void Launcher::OnDocumentComplete(std::optional<std::string> text) {
  Handle([this, &text] { OnPageComplete(text); });
}

void Launcher::OnBrowserUnavailable() {
  Handle([this] { OnBrowserLost(); });
}

void Launcher::OnToolkitGone() {
  // Whatever the close rule says: the player did not choose to leave, and
  // nothing can be shown any more, so the game is all that is left to give.
  Handle([this] { StartGame(); });
}

void Launcher::EndRequest() {
  ending_ = true;
  host_.RequestEnd();
}

void Launcher::Start() {
  app_dir_ = AppDirFromExecutablePath(host_.ExecutablePath());
  host_.ChangeDirectory(app_dir_);

  const StartUp start = DecideStartUp(
      app_dir_, [this](const std::string& path) { return host_.IsRegularFile(path); });
  options_ = start.options;
  local_game_path_ = options_.game_path;
  if (Quits(start.road)) return Quit();
  // Without an options server the advertisement starts before the first show.
  if (start.road == StartRoad::kShowAd) return ShowAd();
  refresh_delay_.SetEnabled(true);
  Trace("refresh: wait armed");
  // The refresh ends in the advertisement more often than not: let the browser
  // start while the window waits. The two seconds already count: what the
  // browser costs to load is part of the wait, not added to it.
  host_.PrepareBrowser();
}

void Launcher::ShowAd() {
  switch (PassAdGate(options_)) {
    case AdGate::kNoGame:
      return Quit();
    case AdGate::kZeroLoadTime:
    case AdGate::kZeroDisplayTime:
      return StartGame();
    case AdGate::kOpen:
      break;
  }
  // No browser to show the page in: no advertisement, as with a zero time.
  // The worst a missing browser may cost the player is the advertisement.
  if (!host_.BrowserAvailable()) return StartGame();

  Trace("ad: past the gate");
  ApplyWindowOptions();
  LoadAdPage();
}

void Launcher::Quit() { EndRequest(); }

void Launcher::StartGame() {
  // The error report below and the shell's open run modal loops of the
  // system's, whose messages may have ended the launcher before this call.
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
  // must find the launcher ending, or the game would be opened twice. Every
  // road here may come from such a message too: this one opens nothing then.
  ending_ = true;
  host_.OpenFile(options_.game_path);
  // Whether the game could be opened is not looked at: the launcher ends.
  host_.RequestEnd();
}

bool Launcher::MayClose() {
  if (options_.close_opens_game == 0) return true;
  StartGame();
  return false;
}

void Launcher::Close() {
  // The window closing is the end request.
  if (MayClose()) EndRequest();
}

}  // namespace quenwick
