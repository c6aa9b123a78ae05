// The Windows launcher under Wine and the system's error mode: the launcher's
// thread fails a call on a drive that is not ready instead of showing the
// system's "No Disk" box, and the game gets the process's error mode as the
// launcher was started with. See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include <system_error>

#include "tests/wine/support_wine.h"

namespace quenwick::wine {
namespace {

// The critical-error box's bit (SEM_FAILCRITICALERRORS in winbase.h).
constexpr unsigned long kFailCriticalErrors = 0x0001;

TEST(WineErrorMode, TheGameGetsTheErrorModeTheLauncherWasStartedWith) {
  QUENWICK_WINE_OR_SKIP();
  Prefix prefix;
  Folder folder;
  // What a program started straight from Wine gets, as the launcher is.
  const fs::path direct = folder.AddGame("direct/game.exe");
  const auto started = prefix.Run({direct.string()}, {folder.GameLogVariable()});
  ASSERT_EQ(started.status, 0);
  const auto alone = folder.WaitForGameStarts(1);
  ASSERT_EQ(alone.size(), 1u);
  const unsigned long as_started = alone[0].error_mode;
  ASSERT_EQ(as_started & kFailCriticalErrors, 0u)
      << "Wine starts programs failing critical errors: this run shows nothing";

  // Both roads to the game: at once, and after the page.
  struct Row {
    const char* name;
    const char* ad_load_timeout_s;
  };
  for (const Row& row : {Row{"the direct road", "0"}, Row{"after the advertisement", "15"}}) {
    SCOPED_TRACE(row.name);
    Folder run_folder;
    run_folder.AddGame();
    const bool with_page = std::string(row.ad_load_timeout_s) != "0";
    PageServer page;
    if (with_page) {
      if (!MissingStandin().empty()) continue;
      QUENWICK_SERVER_OR_SKIP(page, kAdPage);
      run_folder.AddStandin();
    }
    run_folder.WriteIni(Ini{.ad_url = with_page ? page.Url() : "http://127.0.0.1/ad.html",
                            .ad_load_timeout_s = row.ad_load_timeout_s,
                            .ad_display_s = "1",
                            .close_opens_game = "1"});
    LauncherRun run(prefix, run_folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    const auto games = run_folder.WaitForGameStarts(1);
    ASSERT_EQ(games.size(), 1u) << run.Output();
    EXPECT_EQ(games[0].error_mode, as_started)
        << "the launcher changed its process's error mode, which the game inherits";
  }
}

TEST(WineErrorMode, AnIconOnADriveThatCannotBeReadShowsNoDialog) {
  // Line 8 on a drive whose medium is gone (its link leads nowhere, as for an
  // unmounted disc) or on a letter no drive has: no icon file, no word, and
  // nothing on the screen but the launcher's window; the game on time.
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* icon;  // line 8
  };
  const Row rows[] = {
      {"a drive without its medium", "M:\\x.ico"},
      {"a letter without a drive", "N:\\x.ico"},
  };
  Prefix prefix;
  const fs::path devices = prefix.path() / "dosdevices";
  std::error_code error;
  fs::remove(devices / "m:", error);
  fs::remove(devices / "n:", error);
  fs::create_directory_symlink(prefix.path() / "no-medium-here", devices / "m:");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin();
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "2",
                        .icon_path = row.icon,
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    // FinishAdRun: no window but the launcher's came up.
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    const auto requests = page.Requests();
    ASSERT_EQ(requests.size(), 1u) << folder.StandinLog();
    EXPECT_GE(games[0].at, requests[0] + 2s);
    EXPECT_LT(games[0].at, requests[0] + 2s + kLate);
    EXPECT_EQ(run.Output().find("x.ico"), std::string::npos) << run.Output();
  }
}

}  // namespace
}  // namespace quenwick::wine
