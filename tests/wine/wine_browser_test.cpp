// The Windows launcher under Wine with the stand-in WebView2 runtime
// (tests/webview2_standin) beside it: an untrusted page that tries every
// refusal at once, a browser that is missing or fails (the game at once, as
// with a zero load time), and the browser's end: its process gone with the
// launcher even when it hangs (its profile folder: wine_profile_test.cpp).
// See wine_launcher_test.cpp for how to run them.

#include <fstream>

#include <gtest/gtest.h>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;

// --- The untrusted page.

TEST(WineUntrustedPage, EveryRefusalHoldsAndTheGameComesOnTime) {
  constexpr int kRounds = 20;
  // The window's place as the window manager has it, for this test alone.
  QUENWICK_OWN_DISPLAY_OR_SKIP(display);
  // The fetch waits 1.5 s, so that the window is seen as the advertisement
  // set it before the page does anything.
  QUENWICK_STANDIN_RUN_OR_SKIP(
      page, prefix, folder, kAdPage,
      "load_delay_ms=1500\n"
      "after_load=download,new_window,alert,confirm,prompt,beforeunload,mailto,permission,"
      "basic_auth,client_cert,cert_error,fullscreen,frame_nav\n"
      "flood=" + std::to_string(kRounds) + "\n");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "3",
                      .window_size = "800 600",
                      .caption = "Tavro Racing",
                      .close_opens_game = "1"});
  // Made now, so that only what the run writes shows: the game's log, and
  // the stand-in's beside the exe.
  folder.WriteFile("webview2-standin.log", "");
  std::ofstream(folder.root() / "game.log").flush();
  const auto list_all = [&] { return ListRunFiles(prefix, folder); };
  const Listing before = list_all();
  ASSERT_GT(before.size(), 20u) << "the listing sees nothing";

  LauncherRun run(prefix, folder);
  ASSERT_TRUE(WaitForLog(folder, "NavigationStarting " + page.Url())) << folder.StandinLog();
  const auto window = run.WaitForWindow([](const XWindow& w) { return w.title == "Tavro Racing"; });
  ASSERT_TRUE(window) << Describe(run.WindowsSeen());
  const std::string placement = Placement(*window);
  const auto requests = page.WaitForRequests(1, kWindowDeadline);
  ASSERT_EQ(requests.size(), 1u) << folder.StandinLog();
  ASSERT_TRUE(WaitForLog(folder, "page: frame_nav", 10s)) << folder.StandinLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Placement(*window), placement) << "the page's fullscreen moved the window";

  const auto games = FinishAdRun(run, prefix, folder, 1);
  ASSERT_EQ(games.size(), 1u) << run.Output();
  EXPECT_GE(games[0].at, requests[0] + 3s);
  EXPECT_LT(games[0].at, requests[0] + 3s + kLate);
  EXPECT_EQ(page.Requests().size(), 1u) << "the page went somewhere again";

  // Every request was answered, each time, with the refusal.
  const std::string log = folder.StandinLog();
  struct Answer {
    const char* line;
    int per_round;
  };
  const Answer answers[] = {
      {"DownloadStarting Cancel=1", 1},
      {"NewWindowRequested Handled=1 NewWindow=0", 1},
      {"ScriptDialogOpening alert Accept=0", 1},
      {"ScriptDialogOpening confirm Accept=0", 1},
      {"ScriptDialogOpening prompt Accept=0", 1},
      {"ScriptDialogOpening beforeunload", 1},
      {"NavigationStarting mailto:x@example.com", 1},
      {"State=deny", 3},
      {"BasicAuthenticationRequested Cancel=1", 1},
      {"ClientCertificateRequested Cancel=1", 1},
      {"ServerCertificateErrorDetected Action=cancel", 1},
      {"FrameNavigationStarting file:///C:/standin/frame.html Cancel=1", 1},
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(CountLines(log, answer.line), std::size_t(answer.per_round * kRounds)) << answer.line;
  }
  EXPECT_EQ(CountLines(log, "LaunchingExternalUriScheme mailto"), 0u)
      << "mailto: came as far as the program it names";
  EXPECT_EQ(CountLines(log, "not implemented"), 0u) << log;

  Listing after = list_all();
  // The stand-in's own log is the one file the run may write.
  const std::string log_key = "test folder/" + folder.path().filename().string() +
                              "/webview2-standin.log";
  after[log_key] = before.at(log_key);
  EXPECT_EQ(Changes(before, after), "") << "files the run wrote or removed";
}

// --- A browser that is missing or fails.

struct Unavailable {
  const char* name;
  std::function<void(const Folder&)> prepare;
  bool navigates;  // the failure comes after the page was asked for
};

const Unavailable kUnavailable[] = {
    {"no loader beside the exe", [](const Folder&) {}, false},
    {"a loader that is no DLL",
     [](const Folder& f) { f.WriteFile("WebView2Loader.dll", "MZ but not a library\r\n"); }, false},
    {"no WebView2 runtime", [](const Folder& f) { f.AddStandin("environment=no-runtime\n"); },
     false},
    {"the environment fails", [](const Folder& f) { f.AddStandin("environment=fail\n"); }, false},
    {"the controller fails", [](const Folder& f) { f.AddStandin("controller=fail\n"); }, false},
    {"the browser crashes before the load",
     [](const Folder& f) { f.AddStandin("crash_before_load=1\n"); }, true},
    {"the browser refuses the page's address",
     [](const Folder& f) { f.AddStandin("navigate=fail\n"); }, true},
};

TEST(WineBrowserUnavailable, DirectRoadOpensTheGameAtOnce) {
  QUENWICK_STANDIN_OR_SKIP();
  Prefix prefix;
  for (const auto& row : kUnavailable) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Tavro Racing</body></html>");
    Folder folder;
    folder.AddGame();
    row.prepare(folder);
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "15",
                        .ad_display_s = "8",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    // Well before the load time-out: no advertisement at all.
    EXPECT_LT(games[0].at, run.started_at() + kLate);
    EXPECT_TRUE(page.Requests().empty());
    EXPECT_NE(run.Output().find("quenwick: no advertisement: "), std::string::npos)
        << "not told on stderr:\n" << run.Output();
    EXPECT_EQ(CountLines(folder.StandinLog(), "Navigate "), row.navigates ? 1u : 0u)
        << folder.StandinLog();
  }
}

TEST(WineBrowserUnavailable, RefreshRoadOpensTheGameAtOnceAfterTheServer) {
  QUENWICK_STANDIN_OR_SKIP();
  Prefix prefix;
  for (const auto& row : kUnavailable) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Summer Cup</body></html>");
    WholeRequestServer server;
    {
      const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
          OptionsText({"", page.Url(), "10", "15", "8", "800 600", "Server caption", "", "",
                       "1"}))));
      if (!why.empty()) GTEST_SKIP() << why;
    }
    Folder folder;
    folder.AddGame();
    row.prepare(folder);
    folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                        .ad_url = page.Url("/local.html"),
                        .ad_load_timeout_s = "15",
                        .close_opens_game = "0"});
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_EQ(server.Requests().size(), 1u) << "the server was not asked";
    EXPECT_GE(games[0].at, run.started_at() + 2s);
    EXPECT_LT(games[0].at, run.started_at() + 2s + kLate);
    EXPECT_TRUE(page.Requests().empty());
    EXPECT_EQ(CountLines(folder.StandinLog(), "Navigate "), row.navigates ? 1u : 0u)
        << folder.StandinLog();
    if (!row.navigates) {
      // As with a zero load time: the window never took the server's options.
      for (const auto& window : run.WindowsSeen()) {
        EXPECT_NE(window.title, "Server caption") << Describe(run.WindowsSeen());
      }
    }
  }
}

// --- The browser's end.

TEST(WineBrowserEnd, AHangingBrowserEndsWithTheLauncherOnTime) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "after_load=hang\n");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "2",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  const auto requests = page.WaitForRequests(1, kWindowDeadline);
  ASSERT_EQ(requests.size(), 1u) << run.Output();
  ASSERT_TRUE(WaitForLog(folder, "browser process hangs")) << folder.StandinLog();
  EXPECT_EQ(prefix.Processes("standin-browser.exe").size(), 1u) << "no browser process to end";
  // FinishAdRun: the browser's process gone within a second of the end.
  const auto games = FinishAdRun(run, prefix, folder, 1);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_GE(games[0].at, requests[0] + 2s);
  EXPECT_LT(games[0].at, requests[0] + 2s + kLate);
}

}  // namespace
}  // namespace quenwick::wine
