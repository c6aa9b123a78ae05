// The advertisement on the direct road (no options_url): its two time-outs, the
// page's close signal and the user's close while it shows.

#include <gtest/gtest.h>

#include <ostream>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

const HttpResponse kPage{.body =
                             "<!DOCTYPE html><html><body><p>An advertisement</p></body></html>"};

Ini AdIni(const HttpServer& server, const char* ad_load_timeout_s, const char* ad_display_s,
          const char* close_opens_game) {
  return Ini{.ad_url = server.Url("/ad.html"),
             .ad_load_timeout_s = ad_load_timeout_s,
             .ad_display_s = ad_display_s,
             .close_opens_game = close_opens_game};
}

// The game came after `since` + `after` (less a margin for the two clocks and
// the timer's granularity), and within the exit deadline.
void ExpectStartedAbout(const GameStart& start, Clock::time_point since,
                        std::chrono::milliseconds after) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(start.at - since);
  EXPECT_GE(waited, after - 500ms) << "the game came too early";
  EXPECT_LE(waited, after + kExitDeadline) << "the game came far too late";
}

TEST(E2eAdDisplay, DisplayTimeOutStartsTheGame) {
  HttpServer server;
  server.Serve("/ad.html", kPage);
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(AdIni(server, "10", "2", "0"));
  Launcher launcher(dir);
  const auto served = server.WaitForRequest("/ad.html");
  ASSERT_TRUE(served) << "the page was never fetched; stderr:\n" << launcher.Stderr();
  EXPECT_EQ(launcher.WaitExit(), 0);
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  ExpectStartedAbout(starts[0], *served->answered, 2s);
  // The browser holds sockets and pipes by now; none of them may reach the game.
  EXPECT_EQ(starts[0].inherited_fds, "") << "descriptors leaked into the game";
}

TEST(E2eAdDisplay, LoadTimeOutStartsTheGame) {
  HttpServer server;
  server.Serve("/ad.html", {.never_answer = true});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(AdIni(server, "2", "10", "0"));
  Launcher launcher(dir);
  const auto asked = server.WaitForRequest("/ad.html", /*answered=*/false);
  ASSERT_TRUE(asked) << "the page was never requested; stderr:\n" << launcher.Stderr();
  EXPECT_EQ(launcher.WaitExit(), 0);
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  // The load time-out is armed some time before the request reaches the
  // server, so the request bounds it from above and the launch from below.
  EXPECT_GE(starts[0].at - launcher.started_at(), 1500ms) << "the game came too early";
  EXPECT_LE(starts[0].at - asked->received, 2s + kExitDeadline) << "the game came far too late";
}

TEST(E2eAdDisplay, CloseSignalFollowsTheCloseRule) {
  for (const bool close_opens_game : {false, true}) {
    SCOPED_TRACE(close_opens_game ? "close_opens_game 1" : "close_opens_game 0");
    HttpServer server;
    server.Serve("/ad.html", {.content_type = "text/plain", .body = "close"});
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(AdIni(server, "20", "20", close_opens_game ? "1" : "0"));
    Launcher launcher(dir);
    ASSERT_TRUE(server.WaitForRequest("/ad.html")) << "stderr:\n" << launcher.Stderr();
    // Well inside the 20 s display time: the signal ended it, not the time-out.
    EXPECT_EQ(launcher.WaitExit(12s), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), close_opens_game ? 1u : 0u);
  }
}

struct NearMiss {
  const char* name;
  const char* content_type;
  std::string body;
};

void PrintTo(const NearMiss& miss, std::ostream* out) { *out << miss.name; }

class E2eCloseSignalNearMiss : public ::testing::TestWithParam<NearMiss> {};

// With close_opens_game 0 a false signal would end the launcher without the game.
TEST_P(E2eCloseSignalNearMiss, IsNoSignal) {
  HttpServer server;
  server.Serve("/ad.html", {.content_type = GetParam().content_type, .body = GetParam().body});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(AdIni(server, "10", "2", "0"));
  Launcher launcher(dir);
  const auto served = server.WaitForRequest("/ad.html");
  ASSERT_TRUE(served) << "stderr:\n" << launcher.Stderr();
  EXPECT_EQ(launcher.WaitExit(), 0);
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  ExpectStartedAbout(starts[0], *served->answered, 2s);
}

INSTANTIATE_TEST_SUITE_P(E2eBodies, E2eCloseSignalNearMiss,
                         ::testing::Values(NearMiss{"Capitalised", "text/plain", "Close"},
                                           NearMiss{"TrailingLineFeed", "text/plain", "close\n"},
                                           NearMiss{"ByteOrderMark", "text/plain",
                                                    "\xEF\xBB\xBF"
                                                    "close"},
                                           NearMiss{"Markup", "text/html", "<p>close</p>"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2eAdDisplay, NegativeDisplayTimeWaitsForTheUser) {
  HttpServer server;
  server.Serve("/ad.html", kPage);
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(AdIni(server, "10", "-1", "1"));
  Launcher launcher(dir);
  ASSERT_TRUE(server.WaitForRequest("/ad.html")) << "stderr:\n" << launcher.Stderr();
  const auto window = WaitForWindow(launcher.pid());
  ASSERT_TRUE(window);
  EXPECT_TRUE(launcher.StaysAlive(4s));
  EXPECT_TRUE(dir.GameStarts().empty()) << "the game came without a time-out or a close";
  ASSERT_TRUE(CloseLikeUser(*window));
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
}

}  // namespace
}  // namespace quenwick::e2e
