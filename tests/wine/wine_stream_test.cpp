// The Windows launcher under Wine against a runtime that never lets the UI
// thread's queue run dry, and against a window of the runtime's that holds
// the focus and hangs. Windows hands out WM_TIMER and input only while no
// posted message waits, and the runtime posts its work to the UI thread: the
// time-outs, the player's close and the end must hold all the same. The
// stand-in (tests/webview2_standin) stamps the page's load and the stream's
// start in the system time the fake game stamps its process's creation in.
// See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

// The bounds: the game within half a second of its deadline, and the
// process gone within 2 s of the game (or of the end without it).
constexpr auto kDeadlineSlack = 500ms;
constexpr auto kEndCap = 2s;

constexpr const char* kLoaded = "page: loaded at ";
constexpr const char* kStreamFrom =
    "page: one posted message waits in the UI thread's queue for 12000 ms from ";
constexpr const char* kStreamEnds = "page: the stream of posted messages ends";

std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The time a stand-in line that begins with `text` carries ("<text><ns> ns").
std::optional<Clock::time_point> StampedAt(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const long long ns = std::atoll(log.c_str() + at + text.size());
  if (ns <= 0) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

Ini AdIni(const PageServer& page, const char* load_s, const char* display_s,
          const char* close_opens_game) {
  return Ini{.ad_url = page.Url(),
             .ad_load_timeout_s = load_s,
             .ad_display_s = display_s,
             .close_opens_game = close_opens_game};
}

// Waits for the launcher's end and tells when it came (within the harness's
// 20 ms poll), before anything else is waited for.
Clock::time_point EndOf(LauncherRun& run) {
  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  return Clock::now();
}

TEST(WinePostedStream, TheTimeOutsFallDueWhileAPostedMessageAlwaysWaits) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    const char* load_s;
    const char* display_s;
    const char* deadline_from;  // the stamped line the deadline runs from
    std::chrono::seconds deadline;
  };
  // The stream lasts 12 s from the navigation on: a deadline that waits for
  // a moment without a posted message comes after it.
  const Row rows[] = {
      {"a loaded page: its display time", "post_stream_ms=12000\n", "30", "2", kLoaded, 2s},
      {"a page that never completes: the load time-out", "post_stream_ms=12000\nload=never\n", "2",
       "30", kStreamFrom, 2s},
      {"a browser that hangs as it is ended: its display time, and the end's cap",
       "post_stream_ms=12000\nafter_load=hang\n", "30", "2", kLoaded, 2s},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin(row.script);
    folder.WriteIni(AdIni(page, row.load_s, row.display_s, "1"));
    LauncherRun run(prefix, folder);
    const auto ended_at = EndOf(run);
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string log = folder.StandinLog();
    const auto from = StampedAt(log, row.deadline_from);
    ASSERT_TRUE(from) << log;
    ASSERT_TRUE(StampedAt(log, kStreamFrom)) << log;
    // The launcher was gone before the stream ended: it ran all along.
    EXPECT_EQ(log.find(kStreamEnds), std::string::npos) << log;
    const auto opened = games[0].opened_at;
    EXPECT_LT(opened, *from + row.deadline + kDeadlineSlack)
        << "late by " << Ms(opened - *from - row.deadline).count() << " ms";
    // The load time-out is armed before the navigation the stream starts
    // with: it can only be bounded from the launcher's start.
    const auto earliest = row.deadline_from == kLoaded ? *from + row.deadline - kDeadlineSlack
                                                       : run.started_at() + row.deadline;
    EXPECT_GE(opened, earliest) << "early by " << Ms(earliest - opened).count() << " ms";
    EXPECT_LT(ended_at, opened + kEndCap)
        << "the launcher ended " << Ms(ended_at - opened).count() << " ms after the game";
  }
}

TEST(WinePostedStream, ThePlayersCloseFollowsLine10WhileAPostedMessageAlwaysWaits) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* close_opens_game;
    std::size_t games;
  };
  const Row rows[] = {{"1", 1}, {"0", 0}};
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("line 10 = ") + row.close_opens_game);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin("post_stream_ms=12000\n");
    // Times no test waits for: only the player's close ends this run early.
    folder.WriteIni(AdIni(page, "30", "30", row.close_opens_game));
    LauncherRun run(prefix, folder);
    const auto window = run.WaitForWindow();
    ASSERT_TRUE(window) << run.Output();
    ASSERT_TRUE(WaitForLog(folder, kLoaded)) << folder.StandinLog();
    const auto closed_at = Clock::now();
    ASSERT_TRUE(CloseWindow(*window));
    const auto ended_at = EndOf(run);
    const auto games = FinishAdRun(run, prefix, folder, row.games);
    EXPECT_EQ(games.size(), row.games);
    const std::string log = folder.StandinLog();
    EXPECT_EQ(log.find(kStreamEnds), std::string::npos) << "the close waited for the stream\n"
                                                        << log;
    EXPECT_LT(ended_at, closed_at + kLate) << Ms(ended_at - closed_at).count() << " ms";
    for (const auto& game : games) {
      EXPECT_GE(game.opened_at, closed_at);
      EXPECT_LT(game.opened_at, closed_at + kLate);
      EXPECT_LT(ended_at, game.opened_at + kEndCap)
          << "the launcher ended " << Ms(ended_at - game.opened_at).count() << " ms after the game";
    }
  }
}

// The runtime's content window is a child of the launcher's window made by
// the runtime's process, and holds the focus once the page is in view:
// moving the focus at the end would wait for it to answer.
TEST(WineBrowserEnd, AFocusHoldingWindowThatHangsHoldsNeitherTheGameNorTheEnd) {
  // The focus must stay where the page put it: another test's window taking
  // it would move it out of the hung window before the end does.
  QUENWICK_OWN_DISPLAY_OR_SKIP(display);
  QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, kAdPage, "focus_hang_ms=15000\n");
  // Room for the focus child's process to start on a busy machine before
  // the display time is over.
  folder.WriteIni(AdIni(page, "30", "4", "1"));
  LauncherRun run(prefix, folder);
  const auto ended_at = EndOf(run);
  const auto games = FinishAdRun(run, prefix, folder, 1);
  ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
  const std::string log = folder.StandinLog();
  // The end found the focus in the hung window.
  const std::size_t focused = log.find("focus child has the focus");
  ASSERT_NE(focused, std::string::npos) << log;
  EXPECT_LT(focused, log.find("controller Close")) << log;
  EXPECT_EQ(log.find("focus child answers again"), std::string::npos) << log;
  const auto loaded = StampedAt(log, kLoaded);
  ASSERT_TRUE(loaded) << log;
  const auto opened = games[0].opened_at;
  EXPECT_GE(opened, *loaded + 4s - kDeadlineSlack);
  EXPECT_LT(opened, *loaded + 4s + kDeadlineSlack)
      << "late by " << Ms(opened - *loaded - 4s).count() << " ms";
  EXPECT_LT(ended_at, opened + kEndCap)
      << "the launcher ended " << Ms(ended_at - opened).count() << " ms after the game";
}

}  // namespace
}  // namespace quenwick::wine
