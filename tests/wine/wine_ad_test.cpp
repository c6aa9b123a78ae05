// The Windows launcher under Wine with a browser: the stand-in WebView2
// runtime (tests/webview2_standin) lies beside quenwick.exe and shows the
// advertisement, served from a loopback server of the test's. These runs
// check the advertisement's clock and its ends: the load and display
// time-outs, the page's `close`, the player's close, and the refresh road
// that ends in the server's advertisement. After every run the browser's
// process and its user data folder must be gone.
// See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;


// Both times are text in seconds, the load time-out first and the display time second. Swapping
// them still compiles, as both are const char*.
Ini AdIni(const PageServer& page, const char* load_s, const char* display_s,
          const char* close_opens_game) {
  return Ini{.ad_url = page.Url(),
             .ad_load_timeout_s = load_s,
             .ad_display_s = display_s,
             .caption = "Tavro Racing",
             .close_opens_game = close_opens_game};
}

// Rounds toward zero, so it serves the failure messages only. The checks compare the full clock
// durations.
std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// --- The time-outs.

TEST(WineAdTimeouts, EachTimeOutEndsTheAdvertisementInTheGameOnTime) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    const char* load_s;     // line 4
    const char* display_s;  // line 5
    std::chrono::seconds wait;  // from the page's request (the start when it never comes)
    const char* log_shows;
  };
  // In each row the time-out under test is 2 s and the other one 30 s, so a game near 2 s points
  // to the time-out the row names.
  const Row rows[] = {
      {"a page that never loads: the load time-out", "load=never", "2", "30", 2s,
       "never loads"},
      {"a loaded page: the display time-out", "", "30", "2", 2s, "IsSuccess=1"},
      {"the browser crashes after the load: the display time-out still", "after_load=crash",
       "30", "2", 2s, "browser process crashes"},
  };
  // One prefix serves all rows, while the page server, the folder and the run are made anew, so
  // each row's log and request count start empty.
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Tavro Racing: Summer Cup</body></html>");
    Folder folder;
    folder.AddGame();
    folder.AddStandin(row.script);
    folder.WriteIni(AdIni(page, row.load_s, row.display_s, "1"));
    LauncherRun run(prefix, folder);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    // This has to be an ASSERT: the lines below read games[0], which does not exist when no game
    // started.
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_NE(folder.StandinLog().find(row.log_shows), std::string::npos) << folder.StandinLog();
    const auto requests = page.Requests();
    // A page that never loads sends no request, which leaves the launcher's start as the base. The
    // start comes before the load clock does, so the lower bound still holds, but kLate must then
    // cover the launcher's start-up as well.
    const Clock::time_point from = requests.empty() ? run.started_at() : requests.front();
    EXPECT_GE(games[0].at, from + row.wait) << "early by " << Ms(from + row.wait - games[0].at).count() << " ms";
    EXPECT_LT(games[0].at, from + row.wait + kLate);
    // Confirms which base was used above: only the load=never row may fall back to the launcher's
    // start, the other two must have asked for the page exactly once.
    EXPECT_EQ(requests.size(), std::string(row.script) == "load=never" ? 0u : 1u);
  }
}

TEST(WineAdTimeouts, NegativeDisplayTimeKeepsThePageUntilThePlayerCloses) {
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "");
  // The load time-out of 2 s is shorter than the 3 s sleep below, so a load clock that kept
  // running after the page had loaded would start the game and fail the test.
  folder.WriteIni(AdIni(page, "2", "-1", "1"));
  LauncherRun run(prefix, folder);
  ASSERT_EQ(page.WaitForRequests(1, kWindowDeadline).size(), 1u) << run.Output();
  // The load must be complete before the sleep begins, or the 3 s could pass while the page is
  // still loading and say nothing about the display time.
  ASSERT_TRUE(WaitForLog(folder, "IsSuccess=1")) << folder.StandinLog();
  const auto window = run.WaitForWindow();
  ASSERT_TRUE(window) << run.Output();
  // Past the load time-out and any display time a number could mean.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(run.Running());
  EXPECT_TRUE(folder.GameStarts().empty()) << "the game came without the player's close";
  // Taken before the close is sent, so a game that the close started cannot carry an earlier time.
  const auto closed_at = Clock::now();
  ASSERT_TRUE(CloseWindow(*window));
  const auto games = FinishAdRun(run, prefix, folder, 1);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_GE(games[0].at, closed_at);
  EXPECT_LT(games[0].at, closed_at + kLate);
}

// --- The page's close signal.

TEST(WineAdCloseSignal, OnlyAPageOfExactlyCloseEndsTheAdvertisement) {
  QUENWICK_STANDIN_OR_SKIP();
  // What a body leads to: the launcher ends without a game, the game comes before the display time
  // is up, or the page counts as an ordinary advertisement and its time runs out.
  enum class End { kWithoutGame, kGameAtOnce, kDisplayTimeOut };
  struct Row {
    const char* name;
    // In the byte-order mark row the literal is split in two because a hex escape takes in every
    // hex digit that follows, and the c of close is one.
    std::string body;
    const char* close_opens_game;
    End end;
  };
  // The near misses keep line 10 = 0: taken for a close, they would end
  // without the game.
  const Row rows[] = {
      {"close, line 10 = 0", "close", "0", End::kWithoutGame},
      {"close, line 10 = 1", "close", "1", End::kGameAtOnce},
      {"Close", "Close", "0", End::kDisplayTimeOut},
      {"close and a line end", "close\n", "0", End::kDisplayTimeOut},
      {"a blank, then close", " close", "0", End::kDisplayTimeOut},
      {"close in markup", "<p>close</p>", "0", End::kDisplayTimeOut},
      {"a UTF-8 byte-order mark, then close", "\xEF\xBB\xBF" "close", "0", End::kDisplayTimeOut},
      {"an empty page", "", "0", End::kDisplayTimeOut},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, row.body);
    Folder folder;
    folder.AddGame();
    folder.AddStandin();
    // A close ends well within 10 s; a near miss runs its 1 s.
    const bool closes = row.end != End::kDisplayTimeOut;
    // The 10 s lie well beyond the 5 s allowed below for a game at once, so a launcher that missed
    // the close and waited for the display time fails the row.
    folder.WriteIni(AdIni(page, "30", closes ? "10" : "1", row.close_opens_game));
    LauncherRun run(prefix, folder);
    const auto request = page.WaitForRequests(1, kWindowDeadline);
    ASSERT_EQ(request.size(), 1u) << run.Output() << folder.StandinLog();
    const auto games = FinishAdRun(run, prefix, folder, row.end == End::kWithoutGame ? 0 : 1);
    // The load must succeed for every body, the empty one too. Otherwise a near miss could reach
    // its game through a failed load and not through the display time.
    EXPECT_NE(folder.StandinLog().find("IsSuccess=1"), std::string::npos) << folder.StandinLog();
    switch (row.end) {
      case End::kWithoutGame:
        EXPECT_TRUE(games.empty());
        break;
      case End::kGameAtOnce:
        ASSERT_EQ(games.size(), 1u);
        EXPECT_LT(games[0].at, request[0] + 5s) << "the game waited for the display time";
        break;
      case End::kDisplayTimeOut:
        ASSERT_EQ(games.size(), 1u) << "taken for a close";
        // The request reaches the server before the load completes, so a display clock started by
        // the completed load can end only later than this bound.
        EXPECT_GE(games[0].at, request[0] + 1s) << "the display time-out did not run";
        EXPECT_LT(games[0].at, request[0] + 1s + kLate);
        break;
    }
  }
}

TEST(WineAdCloseSignal, ASecondCompletionDoesNotRestartTheDisplayTime) {
  // The page loads again 2 s into its 4 s: a restarted clock would end at 6 s.
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "second_completion_ms=2000\n");
  folder.WriteIni(AdIni(page, "30", "4", "1"));
  LauncherRun run(prefix, folder);
  // The second request's time is the upper bound below, and without a second load the test would
  // prove nothing about a restart.
  const auto requests = page.WaitForRequests(2, kWindowDeadline);
  ASSERT_EQ(requests.size(), 2u) << run.Output() << folder.StandinLog();
  const auto games = FinishAdRun(run, prefix, folder, 1);
  ASSERT_EQ(games.size(), 1u);
  // With requests at 0 s and 2 s, the game must come from 4 s on and before 6 s.
  EXPECT_GE(games[0].at, requests[0] + 4s);
  // A restarted clock would end 4 s after the second load, which comes after
  // its request: any game before that proves the first clock ended it.
  EXPECT_LT(games[0].at, requests[1] + 4s)
      << "the game came " << Ms(games[0].at - requests[1]).count()
      << " ms after the second load: the display time started again";
}

// --- The player's close.

TEST(WineAdClose, ThePlayersCloseEndsTheAdvertisementAsLine10Says) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    const char* wait_for;  // in the log, before the close
    const char* close_opens_game;
    std::size_t games;
  };
  const Row rows[] = {
      {"while the page loads, line 10 = 0", "load=never", "never loads", "0", 0},
      {"while the page loads, line 10 = 1", "load=never", "never loads", "1", 1},
      {"while the page shows, line 10 = 0", "", "IsSuccess=1", "0", 0},
      {"while the page shows, line 10 = 1", "", "IsSuccess=1", "1", 1},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Tavro Racing</body></html>");
    Folder folder;
    folder.AddGame();
    folder.AddStandin(row.script);
    // Both time-outs are 30 s, so neither clock is expected to end the run before the close does.
    folder.WriteIni(AdIni(page, "30", "30", row.close_opens_game));
    LauncherRun run(prefix, folder);
    const auto window = run.WaitForWindow();
    ASSERT_TRUE(window) << run.Output();
    // The log line fixes the state in which the close arrives. Without this wait the close could
    // come before the page began to load, and the two pairs of rows would test the same thing.
    ASSERT_TRUE(WaitForLog(folder, row.wait_for)) << folder.StandinLog();
    const auto closed_at = Clock::now();
    ASSERT_TRUE(CloseWindow(*window));
    EXPECT_TRUE(run.WaitExit(10s)) << "the close did not end the launcher";
    const auto games = FinishAdRun(run, prefix, folder, row.games);
    EXPECT_EQ(games.size(), row.games);
    for (const auto& game : games) {
      EXPECT_GE(game.at, closed_at);
      EXPECT_LT(game.at, closed_at + kLate);
    }
  }
}

// --- The refresh road into the server's advertisement.

TEST(WineAdRefresh, TheServersAdvertisementShowsWithItsCaptionThenTheLocalGame) {
  QUENWICK_STANDIN_OR_SKIP();
  // Two page servers, so that a request for the wrong advertisement shows up as a request at
  // local_page.
  PageServer server_page, local_page;
  QUENWICK_SERVER_OR_SKIP(server_page, "<html><body>Summer Cup</body></html>");
  QUENWICK_SERVER_OR_SKIP(local_page, "<html><body>local</body></html>");
  WholeRequestServer server;
  {
    // The strings are the options in line order: the fourth is the load time-out (15 s), the fifth
    // the display time (2 s), the ninth a game path that must be ignored.
    const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
        OptionsText({"http://ignored/", server_page.Url("/summer.html"), "10", "15", "2",
                     "800 600", "Tavro Racing: Summer Cup", "", "server.exe", "1"}))));
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Prefix prefix;
  Folder folder;
  const fs::path game = folder.AddGame();
  // This file really exists, so a launcher that obeyed the server's game path would start it and
  // fail the comparison of the exe below.
  folder.AddGame("server.exe");
  folder.AddStandin();
  // The page, the caption and the display time differ from the server's (20 s against 2 s), so
  // each check below can tell whose options were used.
  folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                      .ad_url = local_page.Url(),
                      .ad_load_timeout_s = "15",
                      .ad_display_s = "20",
                      .caption = "Local caption",
                      .close_opens_game = "0"});
  LauncherRun run(prefix, folder);
  const auto requests = server_page.WaitForRequests(1, kWindowDeadline);
  ASSERT_EQ(requests.size(), 1u) << run.Output() << folder.StandinLog();
  // The window takes the server's options before the page is asked for.
  const auto captioned =
      run.WaitForWindow([](const XWindow& w) { return w.title == "Tavro Racing: Summer Cup"; });
  EXPECT_TRUE(captioned) << Describe(run.WindowsSeen());
  const auto games = FinishAdRun(run, prefix, folder, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(local_page.Requests().empty()) << "tavro.ini's advertisement was asked for";
  // The page server's list holds only times. The log shows that the browser was given the server's
  // full address, path included.
  EXPECT_NE(folder.StandinLog().find("Navigate " + server_page.Url("/summer.html")),
            std::string::npos)
      << folder.StandinLog();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].exe, WindowsPath(game));  // only tavro.ini names the game
  // The server's display time, not tavro.ini's 20 s.
  EXPECT_GE(games[0].at, requests[0] + 2s);
  EXPECT_LT(games[0].at, requests[0] + 2s + kLate);
}

TEST(WineAdRefresh, AServerIconThatIsNoIconIsReportedAndNoPageIsAskedFor) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* close_opens_game;
    std::size_t games;
  };
  const Row rows[] = {{"0", 0}, {"1", 1}};
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("line 10 = ") + row.close_opens_game);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Summer Cup</body></html>");
    WholeRequestServer server;
    {
      const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
          OptionsText({"", page.Url(), "10", "15", "2", "800 600", "Server caption", "x.ico",
                       "", row.close_opens_game}))));
      // GTEST_SKIP returns from the whole test, so a server that fails to start in the second row
      // skips the test even though the first row ran.
      if (!why.empty()) GTEST_SKIP() << why;
    }
    Folder folder;
    folder.AddGame();
    folder.AddStandin();
    // The file is there but holds plain text, so the report must be about its content and not
    // about a missing file.
    folder.WriteFile("x.ico", "not an icon\r\n");
    folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                        .ad_url = page.Url("/local.html"),
                        .ad_load_timeout_s = "15",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    // Caught before the report is looked for, because its id is what later tells this window from
    // the box.
    const auto main_window = run.WaitForWindow();
    ASSERT_TRUE(main_window) << run.Output();
    // #32770 is the window class of Windows dialogs, message boxes included. The box is looked up
    // twice: here on the Wine desktop for its text, and below as an X window, which is what
    // CloseWindow takes.
    const auto report = prefix.WaitForDesktopWindow(
        [](const DesktopWindow& w) { return w.window_class == "#32770"; });
    ASSERT_TRUE(report) << "no error report; the desktop:\n"
                        << Describe(prefix.DesktopWindows()) << run.Output();
    EXPECT_EQ(report->title, "quenwick");
    EXPECT_TRUE(report->HasChildText("Icon image is not valid.")) << Describe({*report});
    const auto box = run.WaitForWindow([&](const XWindow& w) { return w.id != main_window->id; });
    ASSERT_TRUE(box) << Describe(run.Windows());
    ASSERT_TRUE(CloseWindow(*box));
    // The report gone, the window stays for the player; its close follows
    // the server's line 10.
    ASSERT_TRUE(run.WaitForWindow([&](const XWindow& w) { return w.id == main_window->id; }));
    // A launcher that wrongly quits along with the box needs a moment to do so. Asked at once,
    // Running() could still be true.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.Running());
    ASSERT_TRUE(CloseWindow(*main_window));
    // WaitExit gives no value when the launcher is still running after 10 s, which compares
    // unequal to 0 and fails here too.
    EXPECT_EQ(run.WaitExit(10s), 0) << run.Output();
    // This test does not go through FinishAdRun, so it checks the browser's leftovers, the game
    // count and the log itself.
    EXPECT_EQ(BrowserLeftovers(prefix, 1s), "") << "a second after the launcher ended";
    if (row.games > 0) folder.WaitForGameStarts(row.games, kExitDeadline);
    // Leaves time for a game too many to show. With one start already seen, 300 ms are given for a
    // second; with none expected there is nothing to wait for, so a stray start gets a full
    // second.
    std::this_thread::sleep_for(row.games > 0 ? 300ms : 1s);
    EXPECT_EQ(folder.GameStarts().size(), row.games);
    // The local file's page is on this same server, so an empty list rules out both
    // advertisements.
    EXPECT_TRUE(page.Requests().empty()) << "the page was asked for after the report";
    EXPECT_TRUE(ForbiddenLines(folder.StandinLog()).empty()) << folder.StandinLog();
  }
}

}  // namespace
}  // namespace quenwick::wine
