// The real binary through the options refresh: the echo probe of a loopback
// address, the download from an options server on its port 80, the merge, the
// advertisement and the game; the download's failures, each of which must end
// with the local options; and a name server that never answers, which must
// neither freeze the window nor hold the game past the probe's wait.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include "tests/gui/support_e2e.h"
#include "tests/gui/support_options_server.h"

namespace quenwick::e2e {
namespace {

const HttpResponse kPage{.body =
                             "<!DOCTYPE html><html><body><p>An advertisement</p></body></html>"};

// tavro.ini for a refresh from `options`; its own ad is `ad` + "/local.html".
Ini LocalIni(const OptionsServer& options, const HttpServer& ad, const char* conf = "10") {
  return Ini{.options_url = options.Url("/opts.txt"),
             .ad_url = ad.Url("/local.html"),
             .refresh_budget_s = conf,
             .ad_load_timeout_s = "10",
             .ad_display_s = "1",
             .caption = "Local caption",
             .game_path = "game",
             .close_opens_game = "0"};
}

// The server's options: its own ad, caption and size, and a game of its own
// that must never be opened.
std::string ServerOptions(const HttpServer& ad) {
  return OptionsText({"http://ignored/", ad.Url("/server.html"), "10", "10", "1", "800 600",
                      "Server caption", "", "server-game", "0"});
}

#define START_OR_SKIP(server, script)               \
  do {                                              \
    const std::string why = (server).Start(script); \
    if (!why.empty()) GTEST_SKIP() << why;          \
  } while (false)

TEST(E2eRefresh, TakesTheServersOptionsAndOpensTheLocalGame) {
  HttpServer ad;
  ad.Serve("/server.html", kPage);
  ad.Serve("/local.html", kPage);
  OptionsServer options;
  START_OR_SKIP(options, OptionsServer::Answer(OkAnswer(ServerOptions(ad))));
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteGame("server-game");
  dir.WriteIni(LocalIni(options, ad));
  Launcher launcher(dir);

  const auto window = WaitForWindowTitled(launcher.pid(), "Server caption");
  ASSERT_TRUE(window) << "the server's caption never showed; stderr:\n" << launcher.Stderr();
  const auto client = ClientGeometry(*window);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width, 800);
  EXPECT_EQ(client->height, 600);
  EXPECT_EQ(launcher.WaitExit(), 0);

  EXPECT_EQ(options.Requests(), std::vector<std::string>{"GET /opts.txt HTTP/1.1"});
  EXPECT_EQ(ad.RequestsFor("/server.html").size(), 1u);
  EXPECT_TRUE(ad.RequestsFor("/local.html").empty());
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv0, "game");  // the local file decides what is opened
}

TEST(E2eRefresh, AServersIconOnAShareIsNeverOpened) {
  HttpServer ad;
  ad.Serve("/server.html", kPage);
  LauncherDir dir;
  dir.WriteGame();
  // A file that is no icon, named the way a share is on Windows. Linux takes
  // the two slashes as one, so had the launcher opened the path, its error
  // report would stand in the way of the game.
  const std::string share = "/" + dir.WriteFile("share/x.ico", "not an icon\r\n").string();
  OptionsServer options;
  START_OR_SKIP(options, OptionsServer::Answer(OkAnswer(
                             OptionsText({"http://ignored/", ad.Url("/server.html"), "10", "10",
                                          "1", "800 600", "Server caption", share, "", "0"}))));
  dir.WriteIni(LocalIni(options, ad));
  Launcher launcher(dir);
  EXPECT_EQ(launcher.WaitExit(), 0) << launcher.Stderr();
  EXPECT_EQ(options.Requests(), std::vector<std::string>{"GET /opts.txt HTTP/1.1"});
  EXPECT_EQ(ad.RequestsFor("/server.html").size(), 1u);
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u) << "the icon was looked at";
}

TEST(E2eRefresh, FailedDownloadsKeepTheLocalOptions) {
  struct Row {
    const char* name;
    OptionsServer::Script script;
  };
  const Row rows[] = {
      {"404", OptionsServer::Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
      {"reset in the headers", OptionsServer::ResetInHeaders()},
      {"endless headers", OptionsServer::EndlessHeaders()},
      {"never answers", OptionsServer::Silence()},
      // One byte per 1.2 s: each wait for data is longer than the 800 ms read wait.
      {"trickles too slowly", OptionsServer::Trickle("HTTP/1.1 200 OK\r\n", 1200ms)},
      {"body cut short",
       OptionsServer::Answer("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\nhttp://x/\r\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer ad;
    ad.Serve("/server.html", kPage);
    ad.Serve("/local.html", kPage);
    OptionsServer options;
    START_OR_SKIP(options, row.script);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(LocalIni(options, ad, "1"));  // read wait 800 ms
    Launcher launcher(dir);
    ASSERT_TRUE(ad.WaitForRequest("/local.html", true, 20s)) << "stderr:\n" << launcher.Stderr();
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_EQ(options.Requests().size(), 1u);
    EXPECT_TRUE(ad.RequestsFor("/server.html").empty());
    EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
  }
}

TEST(E2eRefresh, SlowButSteadyServerIsWaitedFor) {
  HttpServer ad;
  ad.Serve("/server.html", kPage);
  ad.Serve("/local.html", kPage);
  OptionsServer options;
  // Every byte of the status line comes within the 800 ms read wait.
  const std::string answer = OkAnswer(ServerOptions(ad));
  const std::string head = answer.substr(0, answer.find("\r\n") + 2);
  const auto script = [head, rest = answer.substr(head.size())](int fd) {
    OptionsServer::Trickle(head, 200ms)(fd);
    OptionsServer::Answer(rest)(fd);
  };
  START_OR_SKIP(options, script);
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(LocalIni(options, ad, "1"));
  Launcher launcher(dir);
  ASSERT_TRUE(ad.WaitForRequest("/server.html", true, 20s)) << "stderr:\n" << launcher.Stderr();
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
}

TEST(E2eRefresh, UserCloseDuringAStalledDownload) {
  for (const bool close_opens_game : {false, true}) {
    SCOPED_TRACE(close_opens_game ? "close_opens_game 1" : "close_opens_game 0");
    HttpServer ad;
    ad.Serve("/local.html", kPage);
    OptionsServer options;
    START_OR_SKIP(options, OptionsServer::Silence());
    LauncherDir dir;
    dir.WriteGame();
    Ini ini = LocalIni(options, ad, "30");  // read wait 24 s
    ini.close_opens_game = close_opens_game ? "1" : "0";
    dir.WriteIni(ini);
    Launcher launcher(dir);
    const auto window = WaitForWindow(launcher.pid());
    ASSERT_TRUE(window) << "stderr:\n" << launcher.Stderr();
    for (int i = 0; i < 100 && options.Requests().empty(); ++i) usleep(100 * 1000);
    ASSERT_EQ(options.Requests().size(), 1u);
    ASSERT_TRUE(CloseLikeUser(*window));
    EXPECT_EQ(launcher.WaitExit(5s), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), close_opens_game ? 1u : 0u);
    EXPECT_TRUE(ad.Requests().empty());
  }
}

// The options server's host by a name that only a name server could give.
constexpr const char* kNamedOptionsUrl = "http://options.quenwick.test/opts.txt";

TEST(E2eRefresh, DeadNameServerFailsTheProbeOnScheduleWithoutFreezing) {
  DeadNameServer dns;
  if (!dns.error().empty()) GTEST_SKIP() << dns.error();
  HttpServer ad;
  ad.Serve("/local.html", kPage);
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(Ini{.options_url = kNamedOptionsUrl,
                   .ad_url = ad.Url("/local.html"),
                   .refresh_budget_s = "10",  // echo wait 2 s, the look-up's too
                   .ad_load_timeout_s = "10",
                   .ad_display_s = "10",
                   .close_opens_game = "0"});
  Launcher launcher(dir, LaunchOptions{.wrapper = dns.Wrapper()});
  // The name server holds every query for minutes: only the end of the
  // probe's wait brings the game, 2 s after the 2 s before the refresh.
  EXPECT_EQ(launcher.WaitExit(), 0) << launcher.Stderr();
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u) << launcher.Stderr();
  EXPECT_GE(starts[0].at, launcher.started_at() + 4s);
  EXPECT_GE(dns.Queries(), 1) << "the look-up never reached the name server";
  EXPECT_TRUE(ad.Requests().empty());
}

TEST(E2eRefresh, WindowAnswersTheCloseDuringAStalledLookUp) {
  for (const bool close_opens_game : {false, true}) {
    SCOPED_TRACE(close_opens_game ? "close_opens_game 1" : "close_opens_game 0");
    DeadNameServer dns;
    if (!dns.error().empty()) GTEST_SKIP() << dns.error();
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.options_url = kNamedOptionsUrl,
                     .refresh_budget_s = "300",  // echo wait 60 s
                     .close_opens_game = close_opens_game ? "1" : "0"});
    Launcher launcher(dir, LaunchOptions{.wrapper = dns.Wrapper()});
    const auto window = WaitForWindow(launcher.pid());
    ASSERT_TRUE(window) << "stderr:\n" << launcher.Stderr();
    // The refresh has begun once the name server has the query.
    for (int i = 0; i < 100 && dns.Queries() == 0; ++i) usleep(100 * 1000);
    ASSERT_GE(dns.Queries(), 1) << "no look-up within 10 s";
    ASSERT_TRUE(CloseLikeUser(*window));
    // Well before the look-up or the probe's wait could end.
    EXPECT_EQ(launcher.WaitExit(10s), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), close_opens_game ? 1u : 0u);
  }
}

TEST(E2eRefresh, UnprobeableAddressesStartTheGameAtOnce) {
  for (const char* url : {"https://127.0.0.1/opts.txt", "http://127.0.0.1:80/opts.txt",
                          "http://no-such-host.invalid/opts.txt"}) {
    SCOPED_TRACE(url);
    HttpServer ad;
    ad.Serve("/local.html", kPage);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.options_url = url,
                     .ad_url = ad.Url("/local.html"),
                     .ad_load_timeout_s = "10",
                     .ad_display_s = "10",
                     .close_opens_game = "0"});
    Launcher launcher(dir);
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
    EXPECT_TRUE(ad.Requests().empty());
  }
}

}  // namespace
}  // namespace quenwick::e2e
