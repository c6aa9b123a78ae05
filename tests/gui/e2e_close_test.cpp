// The window in its design look while it waits for the refresh, and the close
// rule when the user closes it then.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

// Should the close come late, the refresh finds servers that never answer and
// an advertisement without time-outs, so the close still decides the outcome
// and the window keeps its design look throughout.
Ini WaitingIni(const HttpServer& server, bool close_opens_game) {
  return Ini{.options_url = server.Url("/opts.txt"),
             .ad_url = server.Url("/ad.html"),
             .refresh_budget_s = "30",
             .ad_load_timeout_s = "-1",
             .ad_display_s = "-1",
             .caption = "Configured caption",
             .close_opens_game = close_opens_game ? "1" : "0"};
}

void ServeNothing(HttpServer& server) {
  server.Serve("/opts.txt", {.never_answer = true});
  server.Serve("/ad.html", {.never_answer = true});
}

TEST(E2eWindowDesign, WaitsInTheDesignLook) {
  HttpServer server;
  ServeNothing(server);
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(WaitingIni(server, false));
  Launcher launcher(dir);
  const auto window = WaitForWindow(launcher.pid());
  ASSERT_TRUE(window) << "no window; stderr:\n" << launcher.Stderr();

  // The options take effect only with the advertisement.
  EXPECT_EQ(WindowTitle(*window), "Quenwick");
  const auto client = ClientGeometry(*window);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width, 640);
  EXPECT_EQ(client->height, 480);
  ExpectCentred(*client);
  const auto hints = NormalHints(*window);
  EXPECT_EQ(hints.min, std::make_pair(640, 480)) << "a fixed frame has min size = max size";
  EXPECT_EQ(hints.max, std::make_pair(640, 480));
  // A dialog frame: the window asks for Move and Close alone. Which buttons
  // the window manager then draws is its own business (openbox keeps
  // Minimise on every window, for one); sizing and maximising it refuses
  // because of the fixed size.
  const auto motif = MotifHints(*window);
  ASSERT_TRUE(motif) << "no _MOTIF_WM_HINTS: the window manager offers every function";
  constexpr unsigned long kFunctionsSet = 0x1;
  constexpr unsigned long kFuncAll = 0x1, kFuncResize = 0x2, kFuncMove = 0x4, kFuncMinimize = 0x8,
                          kFuncMaximize = 0x10, kFuncClose = 0x20;
  ASSERT_TRUE((*motif)[0] & kFunctionsSet);
  EXPECT_EQ((*motif)[1] & (kFuncAll | kFuncResize | kFuncMinimize | kFuncMaximize), 0u)
      << std::hex << "functions 0x" << (*motif)[1];
  EXPECT_EQ((*motif)[1] & (kFuncMove | kFuncClose), kFuncMove | kFuncClose)
      << std::hex << "functions 0x" << (*motif)[1];
  const auto actions = AllowedActions(*window);
  for (const char* refused :
       {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
    EXPECT_EQ(std::count(actions.begin(), actions.end(), refused), 0) << refused << " is offered";
  }
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "_NET_WM_ACTION_CLOSE"), 1);

  ASSERT_TRUE(CloseLikeUser(*window));
  EXPECT_EQ(launcher.WaitExit(), 0);
}

TEST(E2eCloseRule, UserCloseWhileWaitingForTheRefresh) {
  for (const bool close_opens_game : {true, false}) {
    SCOPED_TRACE(close_opens_game ? "close_opens_game 1" : "close_opens_game 0");
    HttpServer server;
    ServeNothing(server);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(WaitingIni(server, close_opens_game));
    Launcher launcher(dir);
    const auto window = WaitForWindow(launcher.pid());
    ASSERT_TRUE(window) << "no window; stderr:\n" << launcher.Stderr();
    ASSERT_TRUE(CloseLikeUser(*window));
    if (!server.RequestsFor("/opts.txt").empty()) {
      std::cout << "note: the close came after the 2 s wait, during the refresh\n";
    }
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), close_opens_game ? 1u : 0u);
    EXPECT_TRUE(server.RequestsFor("/ad.html").empty());
  }
}

}  // namespace
}  // namespace quenwick::e2e
