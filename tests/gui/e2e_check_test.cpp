// The real quenwick-check: against a loopback options server, beside the real
// launcher (the same request bytes, the same merged road), and on the bad
// input a publisher may hand it, which must end in a message, never a hang.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "remote/http_request.h"
#include "tests/gui/support_e2e.h"
#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::e2e {
namespace {

// Built beside the launcher.
std::string CheckBinary() {
  return (std::filesystem::path(QUENWICK_BINARY).parent_path() / "quenwick-check").string();
}

// Longer than any wait the runs below may make the check take.
constexpr std::chrono::milliseconds kCheckDeadline = 20s;

CommandResult RunCheck(const LauncherDir& dir) {
  return RunCommand({CheckBinary(), dir.path().string()}, kCheckDeadline);
}

std::string RoadOf(const std::string& report) {
  const std::size_t at = report.rfind("\nroad: ");
  if (at == std::string::npos) return "(no road)";
  return report.substr(at + 7, report.find('\n', at + 1) - at - 7);
}

#define START_OR_SKIP(server, script)               \
  do {                                              \
    const std::string why = (server).Start(script); \
    if (!why.empty()) GTEST_SKIP() << why;          \
  } while (false)

TEST(E2eCheck, AsksTheServerAsTheLauncherDoesAndShowsTheMergedRoad) {
  wine::WholeRequestServer server;
  // The server switches the advertisement off, so the launcher's run needs no page.
  START_OR_SKIP(server, OptionsServer::Answer(OkAnswer(OptionsText(
                            {"http://ignored/", "http://127.0.0.1/ad.html", "10", "0", "8",
                             "800 600", "Server caption", "", "server-game", "1"}))));
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteGame("server-game");
  dir.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                   .ad_url = "http://127.0.0.1/local.html",
                   .ad_load_timeout_s = "15",
                   .ad_display_s = "8"});

  const CommandResult check = RunCheck(dir);
  EXPECT_EQ(check.status, 0) << check.out;
  for (const std::string part : {
           "  > GET /opts.txt HTTP/1.1\n",
           "  < status 200\n",
           "   9  \"server-game\"\n      game_path: ignored; only tavro.ini names the game\n",
           "   4  ad_load_timeout_s = 0   (tavro.ini: 15)\n",
           "   9  game_path = \"game\"\n",
       }) {
    EXPECT_NE(check.out.find(part), std::string::npos) << part << "\nin:\n" << check.out;
  }
  EXPECT_EQ(RoadOf(check.out), "the game at once: the server's line 4 is 0");
  EXPECT_TRUE(dir.SettledGameStarts().empty()) << "the check started a game";

  // The launcher, over the same folder and server.
  Launcher launcher(dir);
  EXPECT_EQ(launcher.WaitExit(), 0) << launcher.Stderr();
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(std::filesystem::path(starts[0].exe).filename(), "game");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(requests[0], remote::BuildGetRequest(server.address(), "/opts.txt"));
}

// What a publisher may hand it: each ends in time with a message and the
// launcher's verdict, having started nothing.
TEST(E2eCheck, BadInputEndsInAMessage) {
  struct Row {
    const char* name;
    std::function<void(const LauncherDir&)> make;
    std::string road;
  };
  const Row rows[] = {
      {"binary junk",
       [](const LauncherDir& dir) {
         std::string junk;
         for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 151 + 7) % 256));
         dir.WriteFile("tavro.ini", junk);
       },
       "quits: line "},
      {"a huge file",
       [](const LauncherDir& dir) { dir.WriteFile("tavro.ini", std::string(50 << 20, '1')); },
       "quits: tavro.ini holds 52428800 bytes, more than the 1048576 the launcher reads"},
      {"a FIFO",
       [](const LauncherDir& dir) {
         ASSERT_EQ(::mkfifo((dir.path() / "tavro.ini").c_str(), 0644), 0);
       },
       "quits: tavro.ini is a FIFO (a named pipe)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherDir dir;
    dir.WriteGame();
    row.make(dir);
    const CommandResult check = RunCheck(dir);
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(RoadOf(check.out).rfind(row.road, 0), 0u) << check.out;
    EXPECT_TRUE(dir.SettledGameStarts().empty());
  }
}

TEST(E2eCheck, StallingOrEndlessServersEndWithinTheLaunchersLimits) {
  struct Row {
    const char* name;
    OptionsServer::Script script;
    std::string failure;
  };
  const Row rows[] = {
      // Line 3 is 2: the download waits 1600 ms for each piece.
      {"silence", OptionsServer::Silence(),
       "the download failed: read timed out: no data for 1600 ms"},
      {"a body of gigabytes",
       [](int fd) {
         const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
         ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         const std::string block(65536, 'x');
         for (int i = 0; i < 32768; ++i) {  // 2 GiB, or until the reader leaves
           if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
         }
       },
       "the download failed: answer too large: status 200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    wine::WholeRequestServer server;
    START_OR_SKIP(server, row.script);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                     .ad_url = "http://127.0.0.1/local.html",
                     .refresh_budget_s = "2",
                     .ad_load_timeout_s = "15",
                     .ad_display_s = "8"});
    const CommandResult check = RunCheck(dir);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find(row.failure + "\n  the local options stay\n"), std::string::npos)
        << check.out;
    EXPECT_EQ(RoadOf(check.out).rfind("the advertisement http://127.0.0.1/local.html", 0), 0u)
        << check.out;
  }
}

}  // namespace
}  // namespace quenwick::e2e
