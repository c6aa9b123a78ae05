// The Windows launcher's browser profile, processes and embedding under Wine
// with the stand-in WebView2 runtime (tests/webview2_standin): one profile
// folder per user and game, InPrivate where the runtime has controller options, never
// the game's folder, nothing left in %TEMP% even while the runtime's helper
// processes outlive the browser; and the page that takes the keyboard focus
// once it is in view and hears of every move of the window. See
// wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;

bool Has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// Polls the stand-in's log until `text` shows more than `than` times.
bool WaitForCount(const Folder& folder, const std::string& text, std::size_t than,
                  std::chrono::milliseconds deadline = kWindowDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (CountLines(folder.StandinLog(), text) > than) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(WineBrowserProfile, OneFolderPerGameInPrivateWhereTheRuntimeCanNothingLeftBehind) {
  QUENWICK_STANDIN_OR_SKIP();
  PageServer page;
  QUENWICK_SERVER_OR_SKIP(page, "<html><body>Tavro Racing</body></html>");
  Prefix prefix;
  struct Row {
    const char* environment_interfaces;
    const char* controller_call;
  };
  const Row rows[] = {
      // A runtime with controller options (101 and later): InPrivate.
      {"10", "CreateCoreWebView2ControllerWithOptions parent="},
      // An older one: a plain controller, on the same folder.
      {"5", "CreateCoreWebView2Controller parent="},
  };
  std::size_t games_run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("environment_interfaces=") + row.environment_interfaces);
    Folder folder(std::string("Game ") + row.environment_interfaces);
    folder.AddGame();
    // The runtime's helper outlives the browser process and holds a file of
    // the profile until then, as Chromium's do.
    folder.AddStandin(std::string("environment_interfaces=") + row.environment_interfaces +
                      "\nhelper_linger_ms=700\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "1",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    // No browser process, no helper and no folder in %TEMP% a second after the end.
    const auto games = FinishAdRun(run, prefix, folder, 1);
    EXPECT_EQ(games.size(), 1u) << run.Output();

    const std::string log = folder.StandinLog();
    EXPECT_TRUE(Has(log, "\\AppData\\Local\\Quenwick\\WebView2\\")) << log;
    EXPECT_TRUE(Has(log, row.controller_call)) << log;
    const bool in_private = std::string(row.environment_interfaces) == "10";
    EXPECT_EQ(CountLines(log, "InPrivate=1"), in_private ? 1u : 0u) << log;
    EXPECT_TRUE(Has(log, "runtime helper ends")) << "no helper outlived the browser\n" << log;
    EXPECT_EQ(CountLines(log, "not implemented"), 0u) << log;
    // A folder of its own for each game.
    EXPECT_EQ(prefix.ProfileFolders().size(), ++games_run);

    // And the same one for the game's next run.
    LauncherRun again(prefix, folder);
    EXPECT_EQ(FinishAdRun(again, prefix, folder, 2).size(), 2u) << again.Output();
    EXPECT_EQ(prefix.ProfileFolders().size(), games_run);
  }
}

TEST(WineBrowserEnd, TheNextRunRemovesTheFolderOfAKilledRun) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "30",
                      .close_opens_game = "1"});
  {
    LauncherRun killed(prefix, folder);
    ASSERT_TRUE(WaitForLog(folder, "IsSuccess=1")) << folder.StandinLog() << killed.Output();
    ASSERT_EQ(prefix.ProfileFolders().size(), 1u);
    ::kill(killed.pid(), SIGKILL);
    killed.WaitExit(10s);
    prefix.KillServer();  // and with it the browser
  }
  EXPECT_TRUE(folder.GameStarts().empty());
  // The killed run left nothing that a next run would have to find: its
  // profile folder is the one every run uses.
  EXPECT_TRUE(prefix.BrowserDataFolders().empty());

  // What an earlier version's killed run left in %TEMP%, its own folder per run.
  std::vector<fs::path> earlier;
  for (const auto& user : prefix.UserFolders()) {
    // %TEMP%, where BrowserDataFolders looks for them.
    for (const fs::path& temp : {user / "Temp", user / "AppData" / "Local" / "Temp"}) {
      if (!fs::is_directory(temp)) continue;
      const fs::path left = temp / "quenwick-webview2-4242-1a2b3c" / "EBWebView";
      fs::create_directories(left);
      std::ofstream(left / "Local State") << "{}";
      earlier.push_back(left.parent_path());
    }
  }
  ASSERT_FALSE(earlier.empty()) << "no temporary folder in the prefix";

  // The next run, of any folder, cleans up.
  Folder next("Other Game");
  next.AddGame();
  next.AddStandin();
  next.WriteIni(Ini{.ad_url = page.Url(),
                    .ad_load_timeout_s = "30",
                    .ad_display_s = "1",
                    .close_opens_game = "1"});
  LauncherRun run(prefix, next);
  const auto games = FinishAdRun(run, prefix, next, 1);
  EXPECT_EQ(games.size(), 1u) << run.Output() << next.StandinLog();
  for (const auto& left : earlier) EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_EQ(prefix.ProfileFolders().size(), 2u) << "one for each game";
}

// Only a run that showed the page tidies what earlier versions left: one
// without it (no runtime, a lock-down refused, a page that never loaded)
// goes straight to the game.
TEST(WineBrowserEnd, WhatEarlierVersionsLeftIsTidiedOnlyByARunThatShowedThePage) {
  QUENWICK_STANDIN_OR_SKIP();
  const struct {
    const char* name;
    const char* script;
    bool tidied;
  } rows[] = {
      {"no runtime", "environment=no-runtime", false},
      {"a lock-down call refused", "refuse=put_AreDevToolsEnabled", false},
      {"the page failed to load", "load=fail", false},
      {"the page shown", "", true},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(row.script);
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "1",
                        .close_opens_game = "1"});
    std::vector<fs::path> earlier;
    for (const auto& user : prefix.UserFolders()) {
      for (const fs::path& temp : {user / "Temp", user / "AppData" / "Local" / "Temp"}) {
        if (!fs::is_directory(temp)) continue;
        earlier.push_back(temp / "quenwick-webview2-4242-1a2b3c");
        fs::create_directories(earlier.back() / "EBWebView");
        std::ofstream(earlier.back() / "EBWebView" / "Local State") << "{}";
      }
    }
    ASSERT_FALSE(earlier.empty()) << "no temporary folder in the prefix";
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    EXPECT_EQ(folder.WaitForGameStarts(1).size(), 1u) << run.Output();
    for (const auto& left : earlier) {
      EXPECT_EQ(fs::exists(left), !row.tidied) << left << "\n" << folder.StandinLog();
      fs::remove_all(left);
    }
    EXPECT_EQ(FinishAdRun(run, prefix, folder, 1).size(), 1u) << run.Output();
  }
}

TEST(WineBrowserEnd, TheCleanUpRemovesALinkNeverWhatItPointsAt) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "");
  folder.WriteIni(Ini{.ad_url = page.Url(),
                      .ad_load_timeout_s = "30",
                      .ad_display_s = "1",
                      .close_opens_game = "1"});
  // Someone else's folder, and a link to it inside what an earlier version
  // left in %TEMP%. Wine makes no junction or symbolic link of its own
  // (CreateSymbolicLinkW makes nothing, FSCTL_SET_REPARSE_POINT is not
  // supported), but lists a Unix link to a folder as a reparse point, as
  // Windows lists a junction.
  const fs::path outside =
      fs::temp_directory_path() / ("quenwick-link-target-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "not the launcher's";
  std::vector<fs::path> earlier;
  for (const auto& user : prefix.UserFolders()) {
    for (const fs::path& temp : {user / "Temp", user / "AppData" / "Local" / "Temp"}) {
      if (!fs::is_directory(temp)) continue;
      const fs::path left = temp / "quenwick-webview2-4242-linked";
      fs::create_directories(left / "EBWebView");
      std::ofstream(left / "EBWebView" / "Local State") << "{}";
      fs::create_directory_symlink(outside, left / "EBWebView" / "Link");
      earlier.push_back(left);
    }
  }
  ASSERT_FALSE(earlier.empty()) << "no temporary folder in the prefix";

  LauncherRun run(prefix, folder);
  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  EXPECT_EQ(folder.WaitForGameStarts(1, kExitDeadline).size(), 1u) << run.Output();
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "the clean-up followed the link";
  for (const auto& left : earlier) {
    // All but the link went. Windows removes the link too (RemoveDirectoryW);
    // Wine's RemoveDirectoryW leaves a Unix link where it is, and with it the
    // folders that hold it.
    EXPECT_FALSE(fs::exists(left / "EBWebView" / "Local State")) << left;
    EXPECT_TRUE(fs::is_symlink(left / "EBWebView" / "Link") || !fs::exists(left)) << left;
    std::error_code ignored;
    fs::remove(left / "EBWebView" / "Link", ignored);
    fs::remove_all(left, ignored);
  }
  std::error_code ignored;
  fs::remove_all(outside, ignored);
}

// --- Embedding.

TEST(WineBrowserEmbedding, ThePageTakesTheFocusOnceInViewAndHearsOfEveryMove) {
  QUENWICK_STANDIN_OR_SKIP();
  // The focus and the window manager's moves for itself alone.
  QUENWICK_OWN_DISPLAY_OR_SKIP(display);
  PageServer page;
  QUENWICK_SERVER_OR_SKIP(page, "<html><body>Summer Cup</body></html>");
  Prefix prefix;

  // The direct road: the page loads out of sight, and the window keeps the focus.
  {
    Folder folder("Direct");
    folder.AddGame();
    folder.AddStandin();
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "2",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    ASSERT_TRUE(WaitForLog(folder, "IsSuccess=1")) << folder.StandinLog() << run.Output();
    FinishAdRun(run, prefix, folder, 1);
    EXPECT_EQ(CountLines(folder.StandinLog(), "controller MoveFocus"), 0u) << folder.StandinLog();
  }

  // The refresh road: the page is in view from the tick on.
  WholeRequestServer server;
  {
    const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
        OptionsText({"", page.Url(), "10", "30", "4", "800 600", "Server caption", "", "", "1"}))));
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Folder folder("Refresh");
  folder.AddGame();
  folder.AddStandin();
  folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                      .ad_url = page.Url("/local.html"),
                      .ad_load_timeout_s = "30",
                      .close_opens_game = "1"});
  LauncherRun run(prefix, folder);
  const auto window =
      run.WaitForWindow([](const XWindow& w) { return w.title == "Server caption"; });
  ASSERT_TRUE(window) << Describe(run.WindowsSeen()) << run.Output();
  ASSERT_TRUE(WaitForLog(folder, "IsSuccess=1")) << folder.StandinLog();
  // Keys reach the page without a click: the window was active when the pane
  // took it over.
  EXPECT_TRUE(WaitForLog(folder, "controller MoveFocus programmatic", 5s)) << folder.StandinLog();
  // The launcher's own move (the window grew to 800 x 600 around its centre)...
  const std::string moved = "controller NotifyParentWindowPositionChanged";
  EXPECT_TRUE(WaitForLog(folder, moved, 5s)) << folder.StandinLog();
  // ... and the player's, through the window manager.
  const std::size_t before = CountLines(folder.StandinLog(), moved);
  const auto result = RunCommand({"wmctrl", "-i", "-r", window->id, "-e", "0,40,30,-1,-1"});
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(WaitForCount(folder, moved, before, 5s))
      << "no notice of the player's move\n" << folder.StandinLog();
  const auto games = FinishAdRun(run, prefix, folder, 1);
  EXPECT_EQ(games.size(), 1u) << run.Output();
}

}  // namespace
}  // namespace quenwick::wine
