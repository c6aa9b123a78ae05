#pragma once
// The launcher's one window and everything that happens in its handlers: start-up and the close
// rule (app/launcher.cpp), the window options and size lock (app/window_options.cpp), the
// advertisement (app/advertisement.cpp) and the options refresh (app/refresh.cpp).

#include <memory>
#include <optional>
#include <string>

#include "app/timer.h"
#include "host/app_dir.h"
#include "host/host.h"
#include "options/options.h"
#include "remote/http_client.h"
#include "remote/icmp_client.h"

namespace quenwick {

// The network the refresh talks through: real sockets in the binary, scripted
// ones in tests.
struct Network {
  remote::IcmpNetwork& icmp;
  remote::TcpTransport& http;
};

class Launcher final : public HostEvents {
 public:
  // Builds the launcher's timers and network clients; Start is not run here.
  Launcher(Host& host, Network network);
  ~Launcher() override;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs Start once, before the window is shown; an error escaping it goes
  // to the error report.
  void OnStart();

  // HostEvents.
  void OnResize() override;
  void OnCloseRequest() override;
  bool OnQueryEndSession() override;
  void OnSessionEnd() override;
  void OnDocumentComplete(std::optional<std::string> text) override;
  void OnBrowserUnavailable() override;
  void OnToolkitGone() override;

  // State, read by tests and tools.
  const Options& options() const { return options_; }
  const std::string& AppDir() const { return app_dir_; }
  bool Ending() const { return ending_; }
  bool ProbeOk() const { return probe_ok_; }

  // Gives the window the options' caption, size, place and icon.
  void ApplyWindowOptions();

 private:
  // Start-up, the road into the advertisement and the two ways to end.
  void Start();
  void ShowAd();
  void Quit();
  void StartGame();
  // The close request, as the close box or the page's close signal makes it.
  void Close();
  // The close rule: true when the window may close (and the launcher end
  // without the game); otherwise the game has been opened.
  bool MayClose();

  void ShowBrowserPane();
  void HoldWindowSize();

  void LoadAdPage();
  void OnPageComplete(const std::optional<std::string>& document);
  void OnBrowserLost();
  void OnLoadTimeout();
  void OnDisplayTimeout();

  void RefreshOptions();
  void ProbeOptionsServer();
  void OnEchoReply(const remote::EchoReply& reply);

  // Marks the launcher as ending and queues the end request.
  void EndRequest();
  // Runs a handler the way the toolkit does: errors go to the error report.
  // Once the launcher is ending, a handler does nothing.
  template <typename F>
  void Handle(F&& handler);
  // Runs `step` from the event loop, after every event waiting now: what
  // arrived meanwhile (a close, a completion) is taken before it.
  void PostStep(void (Launcher::*step)());

  // The refresh's steps after the probe's start: the network taken on at
  // each tick of network_step_, the download once the probe has answered,
  // and the merge.
  void StepNetwork();
  void OnProbeOver(const remote::EchoOutcome& outcome);
  void DownloadOptions();
  void OnOptionsDownloaded(const remote::HttpOutcome& outcome);

  Host& host_;
  bool ending_ = false;

  Options options_;
  Options server_options_;
  std::string app_dir_;
  std::string local_game_path_;
  bool probe_ok_ = false;
  // The server's options were taken: line 2 is then the server's word.
  PageSource ad_source_ = PageSource::kLocal;
  // From the launcher's navigation until the first completion or the load
  // time-out: the only time a lost browser leaves nothing to end the wait.
  bool page_loading_ = false;

  Timer load_timeout_;
  Timer display_timeout_;
  Timer refresh_delay_;
  // Ticks while the probe or the download is in flight; each tick takes
  // whatever the network has, never waiting for it.
  Timer network_step_;
  std::unique_ptr<remote::IcmpClient> echo_client_;
  std::unique_ptr<remote::HttpClient> http_client_;
  std::optional<remote::EchoProbe> probe_;
  std::optional<remote::HttpGet> download_;
  // What the answer left open stays open, as a kept-alive connection would.
  std::unique_ptr<remote::TcpStream> options_connection_;
};

}  // namespace quenwick
