// The Windows launcher under Wine with the stand-in WebView2 runtime, on the
// browser's events that leave nothing to end the wait unless the launcher
// ends it: its own navigation refused, a refused download before a failed
// load, a local page that tavro.ini names and the server may not, and the
// browser's end while it needs an answer from the launcher's thread. See
// wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;

// A file: address for a file of the folder, as Wine names it (Z:).
std::string FileUrl(const fs::path& path) {
  std::string url = "file:///";
  for (const char c : WindowsPath(path)) {
    if (c == '\\') {
      url += '/';
    } else if (c == ' ') {
      url += "%20";
    } else {
      url += c;
    }
  }
  return url;
}

// A negative load time never times out: each of these ends only because the
// launcher sees that no page will come.
TEST(WineOwnNavigation, NoPageComingIsTheGameAtOnce) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    const char* redirect;  // where /ad.html sends the browser, or null
  };
  const Row rows[] = {
      {"a redirect to a file", "", "file:///C:/windows/win.ini"},
      {"a redirect to another program", "", "mailto:ads@example.com"},
      // The failed load is the page's completion: the 1 s display time-out follows.
      {"a refused download, then the load fails", "download_before_load=1\nload=fail\n", nullptr},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    if (row.redirect != nullptr) page.Redirect("/ad.html", 302, row.redirect);
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(row.script);
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "-1",
                        .ad_display_s = "1",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_LT(games[0].at, run.started_at() + kLate);
    const std::string log = folder.StandinLog();
    if (row.redirect != nullptr) {
      EXPECT_NE(log.find(std::string("NavigationStarting ") + row.redirect), std::string::npos)
          << log;
      EXPECT_EQ(CountLines(log, "Cancel=0 IsRedirected=1"), 0u) << log;
    } else {
      EXPECT_NE(log.find("DownloadStarting Cancel=1"), std::string::npos) << log;
    }
  }
}

// A publisher's offline page beside the game, named by tavro.ini, is shown
// (it says "close": the launcher ends without the game); the same address
// from the options server is no advertisement, and the game after the server.
TEST(WineLocalPage, TavroIniMayNameAFilePageTheServerMayNot) {
  QUENWICK_STANDIN_OR_SKIP();
  Prefix prefix;
  {
    SCOPED_TRACE("tavro.ini");
    Folder folder;
    folder.AddGame();
    folder.AddStandin();
    const std::string url = FileUrl(folder.WriteFile("offline/close.html", "close"));
    folder.WriteIni(Ini{
        .ad_url = url, .ad_load_timeout_s = "-1", .ad_display_s = "30", .close_opens_game = "0"});
    LauncherRun run(prefix, folder);
    EXPECT_TRUE(FinishAdRun(run, prefix, folder, 0).empty()) << run.Output();
    const std::string log = folder.StandinLog();
    EXPECT_NE(log.find("NavigationStarting " + url), std::string::npos) << log;
    EXPECT_NE(log.find("IsSuccess=1"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("the options server");
    Folder folder;
    folder.AddGame();
    folder.AddStandin();
    const std::string url = FileUrl(folder.WriteFile("offline/close.html", "close"));
    WholeRequestServer server;
    const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
        OptionsText({"", url, "10", "-1", "30", "800 600", "Server caption", "", "", "0"}))));
    if (!why.empty()) GTEST_SKIP() << why;
    folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                        .ad_url = "http://127.0.0.1:9/local.html",
                        .ad_load_timeout_s = "15",
                        .close_opens_game = "0"});
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_EQ(server.Requests().size(), 1u) << "the server was not asked";
    EXPECT_LT(games[0].at, run.started_at() + 2s + kLate);
    EXPECT_EQ(CountLines(folder.StandinLog(), "Navigate "), 0u) << folder.StandinLog();
  }
}

// What the launcher does on the completion (the display time-out, the events
// it handles then, the game) runs after WebView2's handler has returned: a
// callback of the runtime's queued behind the completion never comes while
// the handler still runs (FinishAdRun fails on the stand-in's REENTERED).
TEST(WineBrowserEvents, NothingRunsALoopInsideTheRuntimesHandlers) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "callback_behind_completion=1\n");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "1",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  EXPECT_EQ(FinishAdRun(run, prefix, folder, 1).size(), 1u) << run.Output();
  const std::string log = folder.StandinLog();
  EXPECT_NE(log.find("page: the callback behind the completion runs"), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "REENTERED"), 0u) << log;
}

// The browser's end waits for an answer from the launcher's thread (its
// window was the launcher's child): the launcher answers while it waits, so
// the browser ends by itself, not at the cap by TerminateProcess.
TEST(WineBrowserEnd, TheBrowserGetsItsAnswerWhileTheEndWaits) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "end_asks_ui=1\n");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "1",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  EXPECT_EQ(FinishAdRun(run, prefix, folder, 1).size(), 1u) << run.Output();
  const std::string log = folder.StandinLog();
  EXPECT_NE(log.find("browser process asks the UI thread before it ends"), std::string::npos)
      << log;
  EXPECT_NE(log.find("browser process got the UI thread's answer"), std::string::npos) << log;
  EXPECT_EQ(log.find("code=1"), std::string::npos) << "ended by TerminateProcess\n" << log;
}

}  // namespace
}  // namespace quenwick::wine
