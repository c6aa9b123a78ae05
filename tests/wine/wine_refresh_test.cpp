// The Windows launcher under Wine through the options refresh: the two-second
// wait in its window, the echo probe of a loopback address, the one GET (the
// same bytes as the Linux build sends) and the game; the downloads that fail;
// the probe that gets no answer; and the player's close during the wait and
// during a stalled download. See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "remote/http_request.h"
#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

using e2e::OkAnswer;
using e2e::OptionsServer;
using e2e::OptionsText;

#define START_OR_SKIP(server, ...)                             \
  do {                                                         \
    const std::string why = (server).Start(__VA_ARGS__);       \
    if (!why.empty()) GTEST_SKIP() << why;                     \
  } while (false)

// The server's ten lines: its own caption and a game of its own, which must
// never be opened.
std::string ServerOptions(const std::string& caption = "Server caption") {
  return OptionsText({"http://ignored/", "http://127.0.0.1/server-ad.html", "10", "15", "8",
                      "800 600", caption, "", "server.exe", "0"});
}

Ini RefreshIni(const WholeRequestServer& server, const char* refresh_budget_s = "10") {
  return Ini{.options_url = server.Url("/opts.txt"),
             .ad_url = "http://127.0.0.1/local-ad.html",
             .refresh_budget_s = refresh_budget_s,
             .ad_load_timeout_s = "15",
             .ad_display_s = "8",
             .caption = "Local caption",
             .game_path = "game.exe",
             .close_opens_game = "0"};
}

bool TitleSeen(const LauncherRun& run, const std::string& title) {
  for (const auto& window : run.WindowsSeen()) {
    if (window.pid == run.pid() && window.title == title) return true;
  }
  return false;
}

TEST(WineRefresh, AsksTheServerOnceAsLinuxDoesThenOpensTheLocalGame) {
  QUENWICK_WINE_OR_SKIP();
  WholeRequestServer server;
  START_OR_SKIP(server, OptionsServer::Answer(OkAnswer(ServerOptions())));
  Prefix prefix;
  Folder folder;
  const fs::path game = folder.AddGame();
  folder.AddGame("server.exe");
  folder.WriteIni(RefreshIni(server));
  LauncherRun run(prefix, folder);

  // During the wait the window shows its own caption: tavro.ini's is applied
  // with the advertisement only.
  const auto window = run.WaitForWindow();
  ASSERT_TRUE(window) << "no window during the refresh wait; output:\n" << run.Output();
  EXPECT_EQ(window->title, "Quenwick");
  EXPECT_TRUE(server.Requests().empty()) << "asked before the two seconds were up";

  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], remote::BuildGetRequest(server.address(), "/opts.txt"));
  const auto starts = folder.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u) << run.Output();
  EXPECT_EQ(starts[0].exe, WindowsPath(game));  // only tavro.ini names the game
  EXPECT_EQ(starts[0].cwd, folder.windows_path());
  EXPECT_GE(starts[0].at, run.started_at() + 2s) << "the game came before the refresh wait ended";
  EXPECT_LT(starts[0].at, run.started_at() + 15s) << "the game waited for an advertisement";
  // Not asserted: without a browser the launcher goes from the download to the
  // game, and whether the server's caption shows on the way is up to the host.
  std::cout << "server's caption seen on the window: "
            << (TitleSeen(run, "Server caption") ? "yes" : "no") << "; windows seen:\n"
            << Describe(run.WindowsSeen());
}

TEST(WineRefresh, AServersIconOnAShareIsNeverOpened) {
  QUENWICK_STANDIN_OR_SKIP();
  PageServer page;
  QUENWICK_SERVER_OR_SKIP(page, kAdPage);
  Prefix prefix;
  // Wine takes \\host\share from the prefix's dosdevices/unc/host/share
  // instead of the network. A file there that is no icon shows whether the
  // launcher opened the share: its error report would stand in the way of
  // the game. On Windows that open is an SMB or WebDAV connection.
  const fs::path share = prefix.path() / "dosdevices" / "unc" / "quenwick-share" / "share";
  fs::create_directories(share);
  std::ofstream(share / "x.ico") << "not an icon\r\n";
  for (const char* icon : {"\\\\quenwick-share\\share\\x.ico", "//quenwick-share/share/x.ico",
                           "\\\\?\\UNC\\quenwick-share\\share\\x.ico"}) {
    SCOPED_TRACE(icon);
    WholeRequestServer server;
    START_OR_SKIP(server, OptionsServer::Answer(
                              OkAnswer(OptionsText({"", page.Url(), "10", "15", "1", "800 600",
                                                    "Server caption", icon, "", "1"}))));
    Folder folder;
    const fs::path game = folder.AddGame();
    folder.AddStandin();
    folder.WriteIni(RefreshIni(server));
    const std::size_t pages_before = page.Requests().size();
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    const auto starts = folder.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << "the share was opened; the desktop:\n"
                                 << Describe(prefix.DesktopWindows()) << run.Output();
    EXPECT_EQ(starts[0].exe, WindowsPath(game));
    // The page's load and its one second, not a wait for the player.
    EXPECT_LT(starts[0].at, run.started_at() + 2s + 15s + 1s + kExitDeadline);
    EXPECT_EQ(page.Requests().size(), pages_before + 1) << "the server's page was not shown";
  }
}

TEST(WineRefresh, FailedDownloadsKeepTheLocalOptionsAndOpenTheGame) {
  QUENWICK_WINE_OR_SKIP();
  struct Row {
    const char* name;
    OptionsServer::Script script;
  };
  const Row rows[] = {
      {"never answers", OptionsServer::Silence()},
      {"closes in the headers", OptionsServer::ResetInHeaders()},
      {"closes without a word", OptionsServer::Answer("")},
      {"404", OptionsServer::Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
      {"options cut short", OptionsServer::Answer(OkAnswer("http://x/\r\n\r\n10\r\n"))},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WholeRequestServer server;
    START_OR_SKIP(server, row.script);
    Folder folder;
    const fs::path game = folder.AddGame();
    folder.AddGame("server.exe");
    folder.WriteIni(RefreshIni(server, "2"));  // echo wait 400 ms, read wait 1.6 s
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    EXPECT_EQ(server.Requests().size(), 1u);
    const auto starts = folder.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << run.Output();
    EXPECT_EQ(starts[0].exe, WindowsPath(game));
    EXPECT_GE(starts[0].at, run.started_at() + 2s);
    EXPECT_LT(starts[0].at, run.started_at() + 15s);
  }
}

TEST(WineRefresh, UnansweredProbeOpensTheGameWithoutAsking) {
  QUENWICK_WINE_OR_SKIP();
  // Loopback answers echo requests everywhere but in a namespace told not to.
  SilentLoopback silent;
  if (!silent.error().empty()) GTEST_SKIP() << silent.error();
  WholeRequestServer server;
  START_OR_SKIP(server, OptionsServer::Answer(OkAnswer(ServerOptions())), silent.fd());
  Prefix prefix;
  Folder folder;
  folder.AddGame();
  folder.WriteIni(RefreshIni(server, "10"));  // echo wait 2 s
  LauncherRun run(prefix, folder, RunOptions{.net_namespace = silent.fd()});
  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  const auto starts = folder.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u) << run.Output();
  EXPECT_GE(starts[0].at, run.started_at() + 2s);
  EXPECT_LT(starts[0].at, run.started_at() + 15s);
  EXPECT_TRUE(server.Requests().empty()) << "the server was asked although the probe failed";
}

TEST(WineRefresh, DeadNameServerFailsTheProbeOnScheduleWithoutFreezing) {
  QUENWICK_WINE_OR_SKIP();
  // Wine looks names up with the system's resolver, in the launcher's process:
  // a name server in the run's namespace that takes every query and answers none.
  e2e::DeadNameServer dns;
  if (!dns.error().empty()) GTEST_SKIP() << dns.error();
  Prefix prefix;
  for (const bool close_during_the_look_up : {true, false}) {
    SCOPED_TRACE(close_during_the_look_up ? "closed during the look-up" : "left alone");
    Folder folder;
    folder.AddGame();
    Ini ini{.options_url = "http://options.quenwick.test/opts.txt",
            .ad_url = "http://127.0.0.1/local-ad.html",
            // Echo wait 2 s, or 60 s when the close is to end the wait.
            .refresh_budget_s = close_during_the_look_up ? "300" : "10",
            .ad_load_timeout_s = "15",
            .ad_display_s = "8",
            .game_path = "game.exe",
            .close_opens_game = "0"};
    folder.WriteIni(ini);
    const int queries_before = dns.Queries();
    LauncherRun run(
        prefix, folder,
        RunOptions{.net_namespace = dns.net_namespace(), .resolv_conf = dns.resolv_conf()});
    if (close_during_the_look_up) {
      // A fresh prefix starts Wine's own processes first: slow on a busy
      // machine, and the launcher waits 62 s here anyway.
      const auto window = run.WaitForWindow({}, 45s);
      ASSERT_TRUE(window) << "windows:\n" << Describe(ManagedWindows()) << run.Output();
      for (int i = 0; i < 300 && dns.Queries() == queries_before; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_GT(dns.Queries(), queries_before) << "no look-up within 30 s; output:\n"
                                               << run.Output();
      const auto closed_at = Clock::now();
      ASSERT_TRUE(CloseWindow(*window));
      EXPECT_EQ(run.WaitExit(), 0) << run.Output();
      EXPECT_LT(Clock::now(), closed_at + 10s) << "the close waited for the look-up";
      EXPECT_TRUE(folder.SettledGameStarts().empty()) << "line 10 is 0: no game";
    } else {
      // Only the end of the probe's wait brings the game, 2 s after the 2 s
      // before the refresh; the name server would hold it for minutes.
      EXPECT_EQ(run.WaitExit(), 0) << run.Output();
      const auto starts = folder.SettledGameStarts();
      ASSERT_EQ(starts.size(), 1u) << run.Output();
      EXPECT_GE(starts[0].at, run.started_at() + 4s);
      EXPECT_GT(dns.Queries(), queries_before) << "the look-up never reached the name server";
    }
  }
}

TEST(WineCloseRule, ClosingTheWindowFollowsLine10) {
  QUENWICK_WINE_OR_SKIP();
  struct Row {
    const char* name;
    bool stalled_download;  // else the close comes during the two-second wait
    const char* close_opens_game;
    std::size_t games;
  };
  const Row rows[] = {
      {"during the wait, line 10 = 1", false, "1", 1},
      {"during the wait, line 10 = 0", false, "0", 0},
      {"during a stalled download, line 10 = 1", true, "1", 1},
      {"during a stalled download, line 10 = 0", true, "0", 0},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WholeRequestServer server;
    START_OR_SKIP(server, row.stalled_download ? OptionsServer::Silence()
                                               : OptionsServer::Answer(OkAnswer(ServerOptions())));
    Folder folder;
    folder.AddGame();
    Ini ini = RefreshIni(server, "30");  // read wait 24 s
    ini.close_opens_game = row.close_opens_game;
    folder.WriteIni(ini);
    LauncherRun run(prefix, folder);
    const auto window = run.WaitForWindow();
    ASSERT_TRUE(window) << "output:\n" << run.Output();
    if (row.stalled_download) {
      ASSERT_EQ(server.WaitForRequests(1, 10s).size(), 1u) << run.Output();
    }
    const auto closed_at = Clock::now();
    ASSERT_TRUE(CloseWindow(*window));
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    EXPECT_LT(Clock::now(), closed_at + 10s) << "the close did not end the launcher";
    const auto starts = folder.SettledGameStarts();
    EXPECT_EQ(starts.size(), row.games);
    if (!row.stalled_download) {
      EXPECT_TRUE(server.Requests().empty()) << "the close came after the wait: a slow start?";
    }
    for (const auto& start : starts) EXPECT_LT(start.at, closed_at + 10s);
  }
}

}  // namespace
}  // namespace quenwick::wine
