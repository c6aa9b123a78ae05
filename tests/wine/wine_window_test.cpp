// The Windows launcher under Wine: the error report, a message box titled
// with the application title, and window options that cannot be applied.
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

std::optional<XWindow> OtherWindow(const LauncherRun& run, const XWindow& main_window) {
  return run.WaitForWindow([&](const XWindow& w) { return w.id != main_window.id; });
}

TEST(WineErrorReport, FolderGoneBeforeTheGameIsReportedThenTheLauncherEnds) {
  QUENWICK_WINE_OR_SKIP();
  WholeRequestServer server;
  const std::string why = server.Start(OptionsServer::Answer(OkAnswer(
      OptionsText({"", "", "10", "0", "0", "640 480", "Server caption", "", "", "1"}))));
  if (!why.empty()) GTEST_SKIP() << why;
  Prefix prefix;
  Folder folder;
  folder.AddGame();
  folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"), .close_opens_game = "1"});
  const std::string folder_name = folder.windows_path();
  LauncherRun run(prefix, folder);
  const auto main_window = run.WaitForWindow();
  ASSERT_TRUE(main_window) << run.Output();
  // Moved away during the two-second wait; the game goes with it.
  fs::rename(folder.path(), folder.path().string() + " moved");
  ASSERT_EQ(server.WaitForRequests(1, 10s).size(), 1u) << run.Output();

  const auto report = prefix.WaitForDesktopWindow(
      [](const DesktopWindow& w) { return w.window_class == "#32770"; });
  ASSERT_TRUE(report) << "no error report; the desktop:\n"
                      << Describe(prefix.DesktopWindows()) << "output:\n"
                      << run.Output();
  // Titled with the application title: the exe's name up to its first dot.
  EXPECT_EQ(report->title, "quenwick");
  bool names_the_folder = false;
  for (const auto& child : report->children) {
    names_the_folder = names_the_folder ||
                       child.find("Static=Cannot change the directory to \"" + folder_name) == 0;
  }
  EXPECT_TRUE(names_the_folder) << Describe({*report});
  EXPECT_TRUE(run.Running()) << "the report must wait for the player";

  const auto box = OtherWindow(run, *main_window);
  ASSERT_TRUE(box) << Describe(run.Windows());
  EXPECT_EQ(box->title, "quenwick");
  ASSERT_TRUE(CloseWindow(*box));
  // The folder cannot serve the game: the launcher ends, whatever line 10 says.
  EXPECT_EQ(run.WaitExit(10s), 0) << run.Output();
  EXPECT_TRUE(folder.SettledGameStarts().empty());
}

TEST(WineWindowOptions, WithoutABrowserAnIconOrSizeThatCannotBeAppliedCostsNothing) {
  QUENWICK_WINE_OR_SKIP();
  struct Row {
    const char* name;
    const char* size;
    const char* icon;
  };
  const Row rows[] = {
      {"a text file named x.ico", "800 600", "x.ico"},
      {"a zero size", "0 0", ""},
      {"a negative size", "-640 -480", ""},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WholeRequestServer server;
    const std::string why = server.Start(OptionsServer::Answer(OkAnswer(OptionsText(
        {"", "", "10", "15", "8", row.size, "Server caption", row.icon, "", "0"}))));
    if (!why.empty()) GTEST_SKIP() << why;
    Folder folder;
    folder.AddGame();
    folder.WriteFile("x.ico", "not an icon\r\n");
    folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                        .ad_url = "http://127.0.0.1/ad.html",
                        .ad_load_timeout_s = "15",
                        .window_size = row.size,
                        .icon_path = row.icon,
                        .close_opens_game = "0"});
    LauncherRun run(prefix, folder);
    // The advertisement is all a missing browser may cost: the options are
    // applied with it, so nothing here is ever applied or reported.
    const auto starts = folder.WaitForGameStarts(1, 15s);
    EXPECT_EQ(starts.size(), 1u) << "the desktop:\n"
                                 << Describe(prefix.DesktopWindows()) << "output:\n"
                                 << run.Output();
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(folder.SettledGameStarts().size(), 1u);
    std::set<std::string> own;
    for (const auto& window : run.WindowsSeen()) {
      if (window.pid == run.pid()) own.insert(window.id);
    }
    EXPECT_LE(own.size(), 1u) << "an error report or another window came up:\n"
                              << Describe(run.WindowsSeen());
  }
}

}  // namespace
}  // namespace quenwick::wine
