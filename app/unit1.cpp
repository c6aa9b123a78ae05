// Start-up, the two ways to end, the road into the advertisement and the close
// rule. Once the launcher is ending nothing else happens: every handler checks
// `ending_` on entry and after each call that may end or handle events.

#include <exception>

#include "remote/http_client.h"
#include "remote/icmp_client.h"
#include "window/form1.h"

namespace quenwick {

TForm1::TForm1(Host& host, Network network)
    : host_(host),
      Timer1(host),
      Timer2(host),
      Timer3(host, 2000),
      anti_freeze_(*this),
      IdIcmpClient1(
          std::make_unique<remote::IcmpClient>(network.icmp, anti_freeze_, &network.http)),
      IdHTTP1(std::make_unique<remote::HttpClient>(network.http, anti_freeze_)) {
  Timer1.OnTimer = [this] { Guarded([this] { Timer1Timer(); }); };
  Timer2.OnTimer = [this] { Guarded([this] { Timer2Timer(); }); };
  Timer3.OnTimer = [this] { Guarded([this] { Timer3Timer(); }); };
  IdIcmpClient1->OnReply = [this](const remote::TReplyStatus& status) {
    IdIcmpClient1Reply(status);
  };
}

TForm1::~TForm1() = default;

template <typename F>
void TForm1::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    host_.ShowErrorReport(error.what());
  }
}

void TForm1::Create() {
  Guarded([this] { FormCreate(); });
}

void TForm1::OnResize() {
  Guarded([this] { FormResize(); });
}

void TForm1::OnCloseRequest() {
  Guarded([this] { Close(); });
}

bool TForm1::OnQueryEndSession() {
  bool consent = true;
  if (ending_) return consent;
  Guarded([this, &consent] { FormCloseQuery(consent); });
  return consent;
}

void TForm1::OnDocumentComplete(std::optional<std::string> text) {
  Guarded([this, &text] { WebBrowser1DocumentComplete(text); });
}

void TForm1::OnBrowserUnavailable() {
  Guarded([this] { WebBrowser1Unavailable(); });
}

void TForm1::OnToolkitGone() {
  // Whatever the close rule says: the player did not choose to leave, and
  // nothing can be shown any more, so the game is all that is left to give.
  Guarded([this] { StartGame(); });
}

void TForm1::FormAntiFreeze::ProcessMessages() { form_.host_.ProcessMessages(); }

void TForm1::EndRequest() {
  host_.Terminate();
  ending_ = true;
}

std::string AppDirFromExeName(const std::string& exe_name) {
  const auto slash = exe_name.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe_name.substr(0, slash + 1);
}

void TForm1::FormCreate() {
  if (ending_) return;
  app_dir = AppDirFromExeName(host_.ExeName());
  host_.ChangeDirectory(app_dir);

  const std::string ini = app_dir + "tavro.ini";
  if (!host_.FileExists(ini)) return QuitLauncher();
  const auto lines = LoadOptionLines(ini);
  if (!lines || !ParseOptions(*lines, opt)) return QuitLauncher();

  local_path_execute = opt.path_execute;
  if (opt.path_execute.empty()) return QuitLauncher();
  // Without an options server the advertisement starts before the first show.
  if (opt.url_tavro.empty()) return ShowAd();
  // The refresh ends in the advertisement more often than not: let the browser
  // start while the window waits.
  host_.PrepareBrowser();
  Timer3.SetEnabled(true);
}

void TForm1::ShowAd() {
  if (ending_) return;
  if (opt.path_execute.empty()) return QuitLauncher();
  // Only zero skips the advertisement; negative times pass.
  if (opt.max_time_ldng_ad == 0 || opt.max_time_ad == 0) return StartGame();
  // No browser to show the page in: no advertisement, as with a zero time.
  // The worst a missing browser may cost the player is the advertisement.
  if (!host_.BrowserAvailable()) return StartGame();

  ApplyWindowOptions();
  BeginAdPage();
  host_.ProcessMessages();
}

void TForm1::QuitLauncher() { EndRequest(); }

void TForm1::StartGame() {
  if (ending_) return;
  try {
    host_.ChangeDirectory(app_dir);
  } catch (const HostError& error) {
    // The launcher's folder went away while it ran. Say so and end: staying
    // would trap a player whose every close asks for the game again.
    host_.ShowErrorReport(error.what());
    return QuitLauncher();
  }
  if (!host_.FileExists(opt.path_execute)) return QuitLauncher();
  host_.ShellOpen(opt.path_execute);
  // Whether the game could be opened is not looked at: the launcher ends.
  EndRequest();
}

void TForm1::FormCloseQuery(bool& can_close) {
  can_close = false;
  if (opt.can_close != 0) {
    StartGame();
    return;
  }
  can_close = true;
}

void TForm1::Close() {
  if (ending_) return;
  bool consent = true;
  FormCloseQuery(consent);
  // The window closing is the end request.
  if (consent && !ending_) EndRequest();
}

}  // namespace quenwick
