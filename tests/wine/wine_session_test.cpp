// The Windows launcher under Wine when the player signs out: the system's
// WM_QUERYENDSESSION and WM_ENDSESSION, sent to the launcher's window from
// another program of the prefix (window_list.exe end-session), while the
// stand-in runtime shows a page. See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include "tests/wine/support_wine.h"

namespace quenwick::wine {
namespace {

TEST(WineSession, SigningOutIsNeverRefusedAndEndsWithoutTheGame) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "load=never");
  // The close rule says the game: the session's end must not follow it.
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "60",
                      .ad_display_s = "60",
                      .caption = "Tavro Racing",
                      .close_opens_game = "1"});
  // What an earlier version left in %TEMP%: tidied by a run whose session
  // goes on, never while the session ends.
  std::vector<fs::path> earlier;
  for (const auto& user : prefix.UserFolders()) {
    for (const fs::path& temp : {user / "Temp", user / "AppData" / "Local" / "Temp"}) {
      if (!fs::is_directory(temp)) continue;
      earlier.push_back(temp / "quenwick-webview2-4242-1a2b3c");
      fs::create_directories(earlier.back() / "EBWebView");
    }
  }
  ASSERT_FALSE(earlier.empty()) << "no temporary folder in the prefix";
  LauncherRun run(prefix, folder);
  ASSERT_TRUE(run.WaitForWindow()) << run.Output();
  ASSERT_TRUE(WaitForLog(folder, "never loads")) << folder.StandinLog();
  const auto window =
      prefix.WaitForDesktopWindow([](const DesktopWindow& w) { return w.title == "Tavro Racing"; });
  ASSERT_TRUE(window) << Describe(prefix.DesktopWindows());

  // Another program refused: consent all the same, and the launcher goes on.
  EXPECT_EQ(prefix.EndSession(window->handle, false), "query 1\nended 0\n");
  std::this_thread::sleep_for(kSettleTime);
  EXPECT_TRUE(run.Running()) << run.Output();
  EXPECT_TRUE(folder.GameStarts().empty());

  // The session ends: the launcher ends inside the message, without the game.
  const std::string ended = prefix.EndSession(window->handle, true);
  EXPECT_TRUE(ended == "query 1\nended gone\n" || ended == "query 1\nended 0\n") << ended;
  EXPECT_TRUE(run.WaitExit(10s)) << "the session's end did not end the launcher";
  for (const auto& left : earlier)
    EXPECT_TRUE(fs::exists(left)) << "tidied while the session ended";
  for (const auto& left : earlier) fs::remove_all(left);
  EXPECT_TRUE(FinishAdRun(run, prefix, folder, 0).empty());
}

// An installer's Restart Manager closes the program while the session goes
// on: the launcher ends without the game, whatever line 10 says. The
// installer is replacing files, often the game's own, which a game started
// now would hold.
TEST(WineSession, TheRestartManagersCloseEndsWithoutTheGame) {
  QUENWICK_STANDIN_OR_SKIP();
  Prefix prefix;
  for (const char* close_opens_game : {"1", "0"}) {
    SCOPED_TRACE(std::string("line 10 = ") + close_opens_game);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin("load=never");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "60",
                        .ad_display_s = "60",
                        .caption = "Tavro Racing",
                        .close_opens_game = close_opens_game});
    LauncherRun run(prefix, folder);
    ASSERT_TRUE(WaitForLog(folder, "never loads")) << folder.StandinLog();
    const auto window = prefix.WaitForDesktopWindow(
        [](const DesktopWindow& w) { return w.title == "Tavro Racing"; });
    ASSERT_TRUE(window) << Describe(prefix.DesktopWindows());
    const std::string closed = prefix.EndSession(window->handle, true, true);
    EXPECT_TRUE(closed == "query 1\nended 0\n" || closed == "query 1\nended gone\n") << closed;
    EXPECT_TRUE(run.WaitExit(10s)) << "the Restart Manager's close did not end the launcher";
    EXPECT_TRUE(FinishAdRun(run, prefix, folder, 0).empty()) << run.Output() << folder.StandinLog();
  }
}

}  // namespace
}  // namespace quenwick::wine
