// The Windows launcher under Wine with the stand-in WebView2 runtime, on the
// sweep's rules: windows of every shape the runtime's windows come in, shown
// by a process of the stand-in's (standin-browser.exe --window) as the
// runtime's processes show them. A dialog or a window owned by the
// launcher's, and a window of the runtime's owned by nobody, go; the page's
// own popups and another program's window stay. See wine_launcher_test.cpp
// for how to run them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/wine/support_wine.h"

namespace quenwick::wine {
namespace {

constexpr const char* kClosedLine = "closed a window the page opened";

// The windows the stand-in's shapes show on the display, which the run may
// have on purpose.
bool ShapeWindow(const XWindow& window) {
  return window.title.rfind("Stand-in", 0) == 0 || window.title == "Another program's window";
}

// The number after `key` on the stand-in's first line that holds `line`
// (from there on); 0 when not there.
unsigned long LoggedNumber(const std::string& log, const std::string& line,
                           const std::string& key) {
  const auto at = log.find(line);
  if (at == std::string::npos) return 0;
  const auto end = log.find('\n', at);
  const auto found = log.substr(at, end - at).find(key);
  if (found == std::string::npos) return 0;
  return std::stoul(log.substr(at + found + key.size()));
}

TEST(WineDialogSweep, ClosesDialogsAndWindowsButNeverThePagesPopupsNorAnotherProgramsWindow) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* shape;
    const char* what;
    bool closed;
  };
  const Row rows[] = {
      {"owned_dialog", "a dialog box (#32770) owned by the launcher's window", true},
      {"owned_popup", "a captionless popup, its parent a child of ours in another process", false},
      {"owned_tooltip", "a tooltip, its parent a child of ours in another process", false},
      {"owned_window", "an owned window with a caption and without WS_POPUP", true},
      {"unowned_window", "a window of the runtime's process that nobody owns", true},
      {"other_window", "a window of another program that nobody owns", false},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.shape) + ": " + row.what);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    // A window that stays is shown with one that goes after it: once that
    // one has gone, the sweep has been at work while the other was there.
    const std::string steps =
        row.closed ? std::string(row.shape) : std::string(row.shape) + ",owned_dialog";
    folder.AddStandin("after_load=" + steps + "\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        .ad_display_s = "3",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    const auto requests = page.WaitForRequests(1, kExitDeadline);
    ASSERT_EQ(requests.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string shape = row.shape;
    ASSERT_TRUE(WaitForLog(folder, "window " + shape + " opens")) << folder.StandinLog();
    {
      // The row is what it says: the runtime's windows come from a child of
      // the browser process, the other program's from elsewhere.
      const std::string log = folder.StandinLog();
      const unsigned long browser = LoggedNumber(log, "browser process started", "pid=");
      const unsigned long parent = LoggedNumber(log, "window " + shape + " opens", "parent=");
      ASSERT_NE(browser, 0u) << log;
      if (shape == "other_window") {
        EXPECT_NE(parent, browser) << log;
      } else {
        EXPECT_EQ(parent, browser) << log;
      }
    }
    if (row.closed) {
      ASSERT_TRUE(WaitForLog(folder, "window " + shape + " gone"))
          << folder.StandinLog() << run.Output() << Describe(prefix.DesktopWindows());
      EXPECT_NE(run.Output().find(kClosedLine), std::string::npos) << run.Output();
    } else {
      ASSERT_TRUE(WaitForLog(folder, "window owned_dialog gone"))
          << folder.StandinLog() << run.Output() << Describe(prefix.DesktopWindows());
    }
    // The display time runs to its end: the game once, on time.
    const auto games = FinishAdRun(run, prefix, folder, 1, ShapeWindow);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_GE(games[0].at, requests[0] + 3s);
    EXPECT_LT(games[0].at, requests[0] + 3s + kLate);
    const std::string log = folder.StandinLog();
    if (row.closed) {
      EXPECT_NE(log.find("window " + shape + " asked to close"), std::string::npos) << log;
      // Gone within a few sweeps (150 ms apart), not at the end: generous
      // for a busy machine.
      const unsigned long up_ms = LoggedNumber(log, "window " + shape + " gone", "after ");
      EXPECT_LT(up_ms, 2500u) << log;
      std::printf("%s was up %lu ms\n", row.shape, up_ms);
      EXPECT_EQ(CountLines(run.Output(), kClosedLine), 1u) << run.Output();
      continue;
    }
    // Shown from its start to the browser's end, never asked to go.
    EXPECT_NE(log.find("window " + shape + " ends with the browser process, still shown"),
              std::string::npos)
        << log;
    for (const char* went : {" asked to close", " hidden", " gone"}) {
      EXPECT_EQ(log.find("window " + shape + went), std::string::npos) << went << "\n" << log;
    }
    EXPECT_EQ(CountLines(run.Output(), kClosedLine), 1u) << "only the dialog\n" << run.Output();
  }
}

}  // namespace
}  // namespace quenwick::wine
