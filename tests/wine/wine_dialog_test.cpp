// The Windows launcher under Wine with the stand-in WebView2 runtime, on the
// refusals that the page cannot reach: a system dialog that the page gets
// open anyway (the stand-in opens a real one from another process, owned by
// the launcher's window, as the runtime does) is closed by the launcher, its
// own error report never; the runtime's switches are all set, and a runtime
// too old to have one of them shows no page. See wine_launcher_test.cpp for
// how to run them.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;

constexpr const char* kClosedLine = "closed a window the page opened: \"#32770\"";

// The stand-in's dialogs, as the window manager titles them: on the screen
// for a moment before the launcher closes them.
bool PagesDialog(const XWindow& window) {
  return window.title == "Open" || window.title == "Color";
}

std::vector<DesktopWindow> Dialogs(const Prefix& prefix) {
  std::vector<DesktopWindow> dialogs;
  for (const auto& window : prefix.DesktopWindows()) {
    if (window.window_class == "#32770") dialogs.push_back(window);
  }
  return dialogs;
}

// --- The page's system dialogs.

TEST(WineDialogSweep, TheSystemsDialogsThePageOpensAreClosedAndTheGameComesOnTime) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* step;
    const char* kind;
  };
  const Row rows[] = {{"file_dialog", "file"}, {"color_dialog", "color"}};
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(std::string("after_load=") + row.step + "\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "4",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const auto requests = page.WaitForRequests(1, kExitDeadline);
    ASSERT_EQ(requests.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string kind = row.kind;
    ASSERT_TRUE(WaitForLog(folder, "dialog " + kind + " opens")) << folder.StandinLog();
    // Answered "cancelled", as a dialog the player closed: the launcher did.
    ASSERT_TRUE(WaitForLog(folder, "dialog " + kind + " ended: cancelled"))
        << folder.StandinLog() << run.Output() << Describe(prefix.DesktopWindows());
    EXPECT_NE(run.Output().find(kClosedLine), std::string::npos) << run.Output();
    EXPECT_TRUE(Dialogs(prefix).empty()) << Describe(prefix.DesktopWindows());
    // FinishAdRun: the dialog's process gone too, nothing forbidden logged.
    const auto games = FinishAdRun(run, prefix, folder, 1, PagesDialog);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_GE(games[0].at, requests[0] + 4s);
    EXPECT_LT(games[0].at, requests[0] + 4s + kLate);
  }
}

TEST(WineDialogSweep, TheLaunchersOwnErrorReportIsNeverClosed) {
  // The options server's icon is no icon: the report comes while the browser
  // (and with it the sweep) runs, owned by the launcher's window.
  QUENWICK_STANDIN_OR_SKIP();
  PageServer page;
  QUENWICK_SERVER_OR_SKIP(page, kAdPage);
  WholeRequestServer server;
  {
    const std::string why = server.Start(OptionsServer::Answer(OkAnswer(OptionsText(
        {"", page.Url(), "10", "15", "2", "800 600", "Server caption", "x.ico", "", "1"}))));
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Prefix prefix;
  Folder folder;
  folder.AddGame();
  folder.AddStandin();
  folder.WriteFile("x.ico", "not an icon\r\n");
  folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                      .ad_url = page.Url("/local.html"),
                      .ad_load_timeout_s = "15",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  const auto main_window = run.WaitForWindow();
  ASSERT_TRUE(main_window) << run.Output();
  const auto report = prefix.WaitForDesktopWindow(
      [](const DesktopWindow& w) { return w.window_class == "#32770"; });
  ASSERT_TRUE(report) << Describe(prefix.DesktopWindows()) << run.Output();
  EXPECT_TRUE(report->HasChildText("Icon image is not valid.")) << Describe({*report});
  ASSERT_NE(folder.StandinLog().find("CreateCoreWebView2EnvironmentWithOptions"), std::string::npos)
      << "no browser, so no sweep, while the report is up";
  // Many sweeps long: the report is still there, untouched.
  std::this_thread::sleep_for(2s);
  const auto dialogs = Dialogs(prefix);
  ASSERT_EQ(dialogs.size(), 1u) << Describe(prefix.DesktopWindows());
  EXPECT_EQ(dialogs[0].handle, report->handle);
  EXPECT_EQ(run.Output().find("closed a window the page opened"), std::string::npos)
      << run.Output();
  // The player closes it, then the window.
  const auto box = run.WaitForWindow([&](const XWindow& w) { return w.id != main_window->id; });
  ASSERT_TRUE(box) << Describe(run.Windows());
  ASSERT_TRUE(CloseWindow(*box));
  // Gone from the desktop, the report has enabled its owner again: a close
  // of a disabled window goes unheard.
  const auto deadline = std::chrono::steady_clock::now() + kWindowDeadline;
  while (!Dialogs(prefix).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(Dialogs(prefix).empty()) << Describe(prefix.DesktopWindows());
  ASSERT_TRUE(CloseWindow(*main_window));
  EXPECT_EQ(run.WaitExit(10s), 0) << run.Output();
  EXPECT_EQ(folder.WaitForGameStarts(1).size(), 1u);
  EXPECT_EQ(BrowserLeftovers(prefix, 1s), "") << "a second after the launcher ended";
}

// --- The runtime's switches.

TEST(WineLockDown, ARuntimeWithoutASwitchTheLockDownNeedsShowsNoPage) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    const char* missing;  // "" when the page shows
  };
  const Row rows[] = {
      {"no external drop switch (Controller3)", "controller_interfaces=3",
       "ICoreWebView2Controller4"},
      {"no external scheme event (ICoreWebView2_17)", "webview_interfaces=17", "ICoreWebView2_18"},
      {"no download event (ICoreWebView2_3)", "webview_interfaces=3", "ICoreWebView2_4"},
      {"no PDF toolbar switch (Settings6)", "settings_interfaces=6", "ICoreWebView2Settings7"},
      {"no accelerator key switch (Settings2)", "settings_interfaces=2", "ICoreWebView2Settings3"},
      // Screen capture's own event is optional: the permission is denied too.
      {"no screen capture event (ICoreWebView2_26)", "webview_interfaces=26", ""},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(std::string(row.script) + "\nafter_load=drop\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "2",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const bool shows = std::string(row.missing).empty();
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string log = folder.StandinLog();
    if (shows) {
      const auto requests = page.Requests();
      ASSERT_EQ(requests.size(), 1u) << log;
      EXPECT_NE(log.find("controller AllowExternalDrop=0"), std::string::npos) << log;
      EXPECT_NE(log.find("page: external drop refused"), std::string::npos) << log;
      EXPECT_GE(games[0].at, requests[0] + 2s);
      EXPECT_LT(games[0].at, requests[0] + 2s + kLate);
      continue;
    }
    EXPECT_TRUE(page.Requests().empty()) << "the page came without its lock-down";
    EXPECT_EQ(log.find("Navigate "), std::string::npos) << log;
    EXPECT_NE(run.Output().find(std::string("too old to lock the page down (no ") + row.missing),
              std::string::npos)
        << run.Output();
    // As without a browser: the game at once, long before any time-out.
    EXPECT_LT(games[0].at, run.started_at() + kLate + kLate);
  }
}

// The engine's own switches, through the environment's options: each takes
// an API family out of every document and frame.
TEST(WineLockDown, TheEngineSwitchesReachTheBrowserWithTheEnvironmentsOptions) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "1",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  ASSERT_EQ(FinishAdRun(run, prefix, folder, 1).size(), 1u) << run.Output();
  const std::string log = folder.StandinLog();
  EXPECT_NE(log.find("options=1"), std::string::npos) << log;
  const std::string key = "options AdditionalBrowserArguments=";
  const auto at = log.find(key);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string arguments = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
  // Each switch once, its value a comma list.
  std::map<std::string, std::set<std::string>> switches;
  std::size_t from = 0;
  while (from < arguments.size()) {
    std::size_t end = arguments.find(' ', from);
    if (end == std::string::npos) end = arguments.size();
    const std::string token = arguments.substr(from, end - from);
    from = end + 1;
    if (token.empty()) continue;
    const auto eq = token.find('=');
    ASSERT_NE(eq, std::string::npos) << token;
    const std::string name = token.substr(0, eq);
    ASSERT_EQ(switches.count(name), 0u) << "twice: only the last would count\n" << arguments;
    auto& values = switches[name];
    std::size_t v = eq + 1;
    while (v <= token.size()) {
      std::size_t comma = token.find(',', v);
      if (comma == std::string::npos) comma = token.size();
      values.insert(token.substr(v, comma - v));
      v = comma + 1;
    }
  }
  // As tests/chromium/engine_switches.txt names them, each checked there.
  const std::set<std::string> blink = {
      "FileSystemAccessLocal",
      "DocumentPictureInPictureAPI",
      "WebAuth",
      "EyeDropperAPI",
      "WebUSB",
      "WebHID",
      "Serial",
      "FedCm",
      "WebOTP",
      "Presentation",
      "FontAccess",
      "WebXR",
  };
  // Exactly these: a name dropped opens its door, one not checked proves nothing.
  EXPECT_EQ(switches["--disable-blink-features"], blink) << arguments;
  const std::set<std::string> features = {"WebPayments", "WebIdentityDigitalCredentials"};
  EXPECT_EQ(switches["--disable-features"], features) << arguments;
  // A host that matches no name: never empty (no list, the zones decide) nor a
  // pattern.
  ASSERT_EQ(switches["--auth-server-allowlist"].size(), 1u) << arguments;
  const std::string allowed = *switches["--auth-server-allowlist"].begin();
  EXPECT_FALSE(allowed.empty()) << arguments;
  EXPECT_EQ(allowed.find('*'), std::string::npos) << arguments;
  EXPECT_TRUE(allowed.size() > 8 && allowed.substr(allowed.size() - 8) == ".invalid") << allowed;
  for (const auto& [name, values] : switches) {
    EXPECT_TRUE(name == "--disable-blink-features" || name == "--disable-features" ||
                name == "--auth-server-allowlist")
        << "a switch no one asked for: " << name;
  }
  EXPECT_NE(log.find("options AllowSingleSignOnUsingOSPrimaryAccount=0"), std::string::npos) << log;
}

// A lock-down call that the browser refuses leaves its door open: no page,
// the game at once, as for a runtime without the interface.
TEST(WineLockDown, ARefusedLockDownCallShowsNoPage) {
  QUENWICK_STANDIN_OR_SKIP();
  const char* const calls[] = {
      "put_AreDevToolsEnabled",         "put_AreDefaultScriptDialogsEnabled",
      "put_IsGeneralAutofillEnabled",   "put_HiddenPdfToolbarItems",
      "put_AllowExternalDrop",          "add_NavigationStarting",
      "add_NewWindowRequested",         "add_DownloadStarting",
      "add_LaunchingExternalUriScheme", "add_ScreenCaptureStarting",
  };
  Prefix prefix;
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(std::string("refuse=") + call + "\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "2",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string log = folder.StandinLog();
    ASSERT_NE(log.find(std::string("refused ") + call + " (script)"), std::string::npos)
        << "the launcher never made the call\n"
        << log;
    EXPECT_TRUE(page.Requests().empty()) << "the page came without its lock-down";
    EXPECT_EQ(log.find("Navigate "), std::string::npos) << log;
    EXPECT_NE(run.Output().find(std::string("refused a call of the lock-down: ") + call),
              std::string::npos)
        << run.Output();
    EXPECT_LT(games[0].at, run.started_at() + kLate + kLate);
  }
}

// --- Bad input: every way out at once, with no display time-out.

TEST(WineUntrustedPage, EveryWayOutAtOnceEndsAsThePlayersCloseSays) {
  QUENWICK_STANDIN_RUN_OR_SKIP(
      page, prefix, folder, kAdPage,
      "after_load=file_dialog,color_dialog,owned_dialog,owned_window,unowned_window,owned_popup,"
      "screen_capture,drop,download,new_window,alert,confirm,prompt,mailto,permission,basic_auth,"
      "client_cert,cert_error,fullscreen,frame_nav\n");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "-1",
                      .caption = "Tavro Racing",
                      .close_opens_game = "1"});
  folder.WriteFile("webview2-standin.log", "");
  std::ofstream(folder.root() / "game.log").flush();
  const auto list_all = [&] { return ListRunFiles(prefix, folder); };
  const Listing before = list_all();
  ASSERT_GT(before.size(), 20u) << "the listing sees nothing";

  LauncherRun run(prefix, folder);
  const auto window =
      run.WaitForWindow([](const XWindow& w) { return w.title == "Tavro Racing"; }, kExitDeadline);
  ASSERT_TRUE(window) << Describe(run.WindowsSeen());
  ASSERT_EQ(page.WaitForRequests(1, kExitDeadline).size(), 1u) << folder.StandinLog();
  for (const char* kind : {"file", "color"}) {
    ASSERT_TRUE(WaitForLog(folder, std::string("dialog ") + kind + " ended: cancelled"))
        << folder.StandinLog() << run.Output() << Describe(prefix.DesktopWindows());
  }
  // The runtime's dialogs and windows go; the page's own list stays.
  for (const char* shape : {"owned_dialog", "owned_window", "unowned_window"}) {
    ASSERT_TRUE(WaitForLog(folder, std::string("window ") + shape + " gone"))
        << folder.StandinLog() << run.Output() << Describe(prefix.DesktopWindows());
  }
  ASSERT_TRUE(WaitForLog(folder, "window owned_popup opens")) << folder.StandinLog();
  ASSERT_TRUE(WaitForLog(folder, "page: frame_nav")) << folder.StandinLog();
  EXPECT_TRUE(Dialogs(prefix).empty()) << Describe(prefix.DesktopWindows());
  // No display time-out: only the player's close ends it.
  EXPECT_TRUE(run.Running());
  EXPECT_TRUE(folder.GameStarts().empty()) << "the game came without the player's close";

  const auto closed_at = Clock::now();
  ASSERT_TRUE(CloseWindow(*window));
  const auto games = FinishAdRun(run, prefix, folder, 1, [](const XWindow& w) {
    return PagesDialog(w) || w.title.rfind("Stand-in", 0) == 0;
  });
  ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
  EXPECT_GE(games[0].at, closed_at);
  EXPECT_LT(games[0].at, closed_at + kLate);

  const std::string log = folder.StandinLog();
  for (const char* line :
       {"controller AllowExternalDrop=0", "page: external drop refused",
        "ScreenCaptureStarting Cancel=1", "DownloadStarting Cancel=1",
        "NewWindowRequested Handled=1 NewWindow=0", "BasicAuthenticationRequested Cancel=1",
        "ClientCertificateRequested Cancel=1", "ServerCertificateErrorDetected Action=cancel"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(CountLines(log, "not implemented"), 0u) << log;
  EXPECT_NE(log.find("window owned_popup ends with the browser process, still shown"),
            std::string::npos)
      << "the page's own list was closed\n"
      << log;

  Listing after = list_all();
  const std::string log_key =
      "test folder/" + folder.path().filename().string() + "/webview2-standin.log";
  after[log_key] = before.at(log_key);
  EXPECT_EQ(Changes(before, after), "") << "files the run wrote or removed";
}

}  // namespace
}  // namespace quenwick::wine
