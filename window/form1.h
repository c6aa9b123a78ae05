#pragma once
// TForm1, the launcher's one window and everything that happens in its
// handlers: start-up and the close rule (app/unit1.cpp), the window options and
// size lock (window/ad_window.cpp), the advertisement (window/ad_display.cpp)
// and the options refresh (remote/refresh.cpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "options/options.h"
#include "remote/anti_freeze.h"
#include "window/ttimer.h"

namespace quenwick {

namespace remote {
class IcmpClient;
class IcmpNetwork;
class HttpClient;
class TcpTransport;
struct TReplyStatus;
}  // namespace remote

// The network the refresh talks through: real sockets in the binary, scripted
// ones in tests.
struct Network {
  remote::IcmpNetwork& icmp;
  remote::TcpTransport& http;
};

class TForm1 final : public HostEvents {
 public:
  // Builds the window's components from the design. FormCreate is not run here.
  TForm1(Host& host, Network network);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // The creation handler, run once by CreateForm before the window is shown;
  // an error escaping it goes to the error report.
  void Create();

  // HostEvents.
  void OnResize() override;
  void OnCloseRequest() override;
  bool OnQueryEndSession() override;
  void OnDocumentComplete(std::optional<std::string> text) override;
  void OnBrowserUnavailable() override;
  void OnToolkitGone() override;

  // The close request, as the close box or the page's close signal makes it.
  void Close();

  // State, read by tests and tools.
  const TOpt& Options() const { return opt; }
  const std::string& AppDir() const { return app_dir; }
  bool Ending() const { return ending_; }
  bool ProbeOk() const { return probe_ok; }

  // Handlers and routines, named as the window's module names them.
  void FormCreate();
  void ShowAd();
  void QuitLauncher();
  void StartGame();
  void FormCloseQuery(bool& can_close);

  void ApplyWindowOptions();
  void ShowBrowserPane();
  void FormResize();

  void BeginAdPage();
  void WebBrowser1DocumentComplete(const std::optional<std::string>& document);
  void WebBrowser1Unavailable();
  void Timer1Timer();
  void Timer2Timer();

  void Timer3Timer();
  void ProbeOptionsServer();
  void IdIcmpClient1Reply(const remote::TReplyStatus& status);

 private:
  class FormAntiFreeze final : public remote::AntiFreeze {
   public:
    explicit FormAntiFreeze(TForm1& form) : form_(form) {}
    void ProcessMessages() override;
    bool Ending() override { return form_.ending_; }

   private:
    TForm1& form_;
  };

  // Marks the launcher as ending and queues the end request.
  void EndRequest();
  // Runs a handler the way the toolkit does: errors go to the error report.
  template <typename F>
  void Guarded(F&& handler);

  Host& host_;
  bool ending_ = false;

  TOpt opt;
  TOpt opt_remote;
  std::string app_dir;
  std::string local_path_execute;
  bool probe_ok = false;

  TTimer Timer1;
  TTimer Timer2;
  TTimer Timer3;
  FormAntiFreeze anti_freeze_;
  std::unique_ptr<remote::IcmpClient> IdIcmpClient1;
  std::unique_ptr<remote::HttpClient> IdHTTP1;
};

// Reads the saved text of the current document into `list` as one item.
// False when the browser had no document text to give.
bool ReadDocumentText(const std::optional<std::string>& document, std::vector<std::string>& list);

// The launcher's folder with a trailing "/", from the executable's full path.
std::string AppDirFromExeName(const std::string& exe_name);

// seconds x 1000 in 32-bit wrapping arithmetic, as the timers take it.
std::uint32_t TimerIntervalMs(std::int32_t seconds);

}  // namespace quenwick
