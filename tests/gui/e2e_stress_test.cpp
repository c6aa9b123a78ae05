// Stress runs of the real binary: storms of close requests in every phase in
// which the window is on screen, and a hundred runs in a row that must leave
// no process, no file and no other exit code behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>

#include "tests/gui/support_e2e.h"
#include "tests/gui/support_options_server.h"

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

const HttpResponse kPage{.body =
                             "<!DOCTYPE html><html><body><p>An advertisement</p></body></html>"};

// --- Processes below this test.

// While it lives, whatever the launcher leaves behind is handed to this
// process instead of init: the browser's helpers, the game, and any zombie a
// helper still holds. So nothing the launcher started can slip out of sight.
class ChildSubreaper {
 public:
  ChildSubreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~ChildSubreaper() {
    ReapEndedOrphans();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  ChildSubreaper(const ChildSubreaper&) = delete;
  ChildSubreaper& operator=(const ChildSubreaper&) = delete;

  // Reaps the orphans that have ended, as init would; returns what they were.
  static std::vector<Proc> ReapEndedOrphans() {
    std::vector<Proc> reaped;
    for (const auto& proc : Descendants(::getpid())) {
      if (proc.ppid == ::getpid() && proc.state == 'Z' &&
          ::waitpid(proc.pid, nullptr, WNOHANG) == proc.pid) {
        reaped.push_back(proc);
      }
    }
    return reaped;
  }

  // Once the launcher has been reaped, waits up to `grace` for everything it
  // started to end (the game ends at once, the browser's helpers once their
  // connection to the launcher is gone). Returns what is still there then,
  // after killing it, so that one failed run does not spoil the next.
  static std::vector<Proc> Leftovers(std::chrono::milliseconds grace = 5s) {
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      ReapEndedOrphans();
      const auto left = Descendants(::getpid());
      if (left.empty()) return left;
      if (std::chrono::steady_clock::now() >= until) {
        for (const auto& proc : left) ::kill(proc.pid, SIGKILL);
        std::this_thread::sleep_for(200ms);
        ReapEndedOrphans();
        return left;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

std::string Describe(const std::vector<Proc>& procs) {
  std::ostringstream out;
  for (const auto& proc : procs) out << "\n  " << proc;
  return out.str();
}

// --- Close storms.

constexpr int kBurst = 15;    // Alt+F4 presses from one xdotool, 1 ms apart
constexpr int kSingles = 10;  // then one xdotool each, back to back

// Many close requests in quick succession: a burst that queues several
// WM_DELETE_WINDOW before the launcher can handle the first, then single
// closes for as long as the launcher lives, which reach it while it is ending.
// Once the window is gone the requests fail or go nowhere; that is expected.
// Returns when the first close was sent.
Clock::time_point CloseStorm(Launcher& launcher, const WindowId& window) {
  std::vector<std::string> burst = {"xdotool", "windowactivate", "--sync", window, "keydown", "alt",
                                    "key",     "--delay",        "1"};
  burst.insert(burst.end(), kBurst, "F4");
  burst.insert(burst.end(), {"keyup", "alt"});
  const auto first = Clock::now();
  RunCommand(burst, 5s);
  for (int i = 0; i < kSingles && launcher.Running(); ++i) CloseLikeUser(window);
  // A storm cut short must not leave Alt held for the next test.
  RunCommand({"xdotool", "keyup", "alt"}, 5s);
  return first;
}

// The exit code once the launcher has ended after a storm. When it has not,
// says whether its window was still on screen (the closes went unheard) or
// gone (it ended its window but not its process), then kills it.
std::optional<int> ExitAfterStorm(Launcher& launcher) {
  if (launcher.StaysAlive(kExitDeadline)) {
    const auto windows = VisibleWindows(launcher.pid());
    ADD_FAILURE() << "the launcher still runs " << kExitDeadline.count()
                  << " ms after the storm; its window is "
                  << (windows.empty() ? "gone" : "still on screen");
  }
  return launcher.WaitExit(1ms);
}

enum class Phase { kWaiting, kDownloading, kLoading, kShowing };

struct StormCase {
  Phase phase;
  bool close_opens_game;
};

std::string Name(const StormCase& storm) {
  const char* phase = storm.phase == Phase::kWaiting       ? "WhileWaitingForTheRefresh"
                      : storm.phase == Phase::kDownloading ? "WhileTheDownloadStalls"
                      : storm.phase == Phase::kLoading     ? "WhileThePageLoads"
                                                           : "WhileThePageShows";
  return std::string(phase) + (storm.close_opens_game ? "_CloseOpensGame1" : "_CloseOpensGame0");
}

void PrintTo(const StormCase& storm, std::ostream* out) { *out << Name(storm); }

class E2eStressCloseStorm : public ::testing::TestWithParam<StormCase> {};

// Nothing but a close may end these runs: the options server never answers,
// the advertisement has neither time-out and, in the loading phase, never
// answers either. So every game start comes from a close request.
TEST_P(E2eStressCloseStorm, OpensTheGameAtMostOnce) {
  const auto [phase, close_opens_game] = GetParam();
  const bool refresh = phase == Phase::kWaiting || phase == Phase::kDownloading;
  HttpServer ad;
  ad.Serve("/ad.html", phase == Phase::kShowing ? kPage : HttpResponse{.never_answer = true});
  OptionsServer options;
  std::string options_url;
  if (refresh) {
    const std::string why = options.Start(OptionsServer::Silence());
    if (!why.empty() && phase == Phase::kDownloading) GTEST_SKIP() << why;
    // Without port 80 the wait alone is stormed; no server is needed for that.
    options_url = why.empty() ? options.Url("/opts.txt") : "http://127.0.0.1/opts.txt";
  }
  ChildSubreaper subreaper;
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(Ini{.options_url = options_url,
                   .ad_url = ad.Url("/ad.html"),
                   .refresh_budget_s = "30",  // read wait 24 s
                   .ad_load_timeout_s = "-1",
                   .ad_display_s = "-1",
                   .close_opens_game = close_opens_game ? "1" : "0"});
  Launcher launcher(dir);
  const auto window = WaitForWindow(launcher.pid());
  ASSERT_TRUE(window) << "no window; stderr:\n" << launcher.Stderr();
  switch (phase) {
    case Phase::kWaiting:
      break;
    case Phase::kDownloading:
      for (int i = 0; i < 100 && options.Requests().empty(); ++i)
        std::this_thread::sleep_for(100ms);
      ASSERT_EQ(options.Requests().size(), 1u) << "the download never began";
      break;
    case Phase::kLoading:
      ASSERT_TRUE(ad.WaitForRequest("/ad.html", /*answered=*/false)) << "stderr:\n"
                                                                     << launcher.Stderr();
      break;
    case Phase::kShowing:
      ASSERT_TRUE(ad.WaitForRequest("/ad.html")) << "stderr:\n" << launcher.Stderr();
      std::this_thread::sleep_for(1s);  // for the page's completion to follow its answer
      break;
  }

  const auto first_close = CloseStorm(launcher, *window);
  EXPECT_EQ(ExitAfterStorm(launcher), 0);
  EXPECT_EQ(dir.SettledGameStarts().size(), close_opens_game ? 1u : 0u);
  if (refresh) {
    EXPECT_TRUE(ad.Requests().empty()) << "an advertisement after a close during the refresh";
  }
  if (phase == Phase::kWaiting) {
    if (first_close - launcher.started_at() < 2s) {
      EXPECT_TRUE(options.Requests().empty()) << "the refresh ran after a close during the wait";
    } else {
      std::cout << "note: the storm came after the 2 s wait, during the refresh\n";
    }
  }
  EXPECT_TRUE(ListTree(launcher.home()).empty());
  const auto left = ChildSubreaper::Leftovers();
  EXPECT_TRUE(left.empty()) << "still running 5 s after the launcher ended:" << Describe(left);
}

INSTANTIATE_TEST_SUITE_P(
    E2eStress, E2eStressCloseStorm,
    ::testing::Values(StormCase{Phase::kWaiting, true}, StormCase{Phase::kWaiting, false},
                      StormCase{Phase::kDownloading, true}, StormCase{Phase::kDownloading, false},
                      StormCase{Phase::kLoading, true}, StormCase{Phase::kLoading, false},
                      StormCase{Phase::kShowing, true}, StormCase{Phase::kShowing, false}),
    [](const auto& info) { return Name(info.param); });

// The display time-out and the closes fall due together: whichever comes
// first opens the game, and nothing that follows may open it again. The
// storms start at several points around the 1 s mark so that some land
// before the tick, some in its handling and some after it.
TEST(E2eStressCloseStormRace, DisplayTimeOutAndClosesOpenTheGameOnce) {
  for (const auto offset : {800ms, 900ms, 1000ms, 1100ms, 1200ms}) {
    SCOPED_TRACE("storm " + std::to_string(offset.count()) + " ms after the page");
    HttpServer ad;
    ad.Serve("/ad.html", kPage);
    ChildSubreaper subreaper;
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.ad_url = ad.Url("/ad.html"),
                     .ad_load_timeout_s = "10",
                     .ad_display_s = "1",
                     .close_opens_game = "1"});
    Launcher launcher(dir);
    const auto window = WaitForWindow(launcher.pid());
    ASSERT_TRUE(window) << "no window; stderr:\n" << launcher.Stderr();
    const auto served = ad.WaitForRequest("/ad.html");
    ASSERT_TRUE(served) << "stderr:\n" << launcher.Stderr();
    std::this_thread::sleep_until(*served->answered + offset);
    CloseStorm(launcher, *window);
    EXPECT_EQ(ExitAfterStorm(launcher), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
    const auto left = ChildSubreaper::Leftovers();
    EXPECT_TRUE(left.empty()) << "still running 5 s after the launcher ended:" << Describe(left);
  }
}

// --- Many runs.

constexpr int kRuns = 100;
constexpr int kAdEvery = 10;  // each of these runs starts the browser's processes

TEST(E2eStressRuns, HundredRunsLeaveNothingBehind) {
  HttpServer ad;
  ad.Serve("/close.txt", {.content_type = "text/plain", .body = "close"});
  ChildSubreaper subreaper;
  LauncherDir dir;
  dir.WriteGame();
  const Ini direct{};  // ad_load_timeout_s 0: straight to the game, no browser
  const Ini ad_road{.ad_url = ad.Url("/close.txt"),
                    .ad_load_timeout_s = "10",
                    .ad_display_s = "10",
                    .close_opens_game = "1"};
  const std::vector<std::string> folder = {"game", "game.log", "quenwick", "tavro.ini"};
  std::size_t ad_runs = 0;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool through_ad = run % kAdEvery == 0;
    dir.WriteIni(through_ad ? ad_road : direct);
    {
      Launcher launcher(dir);
      const auto code = launcher.WaitExit();
      ASSERT_EQ(code, 0) << "stderr:\n" << launcher.Stderr();
      ASSERT_EQ(ListTree(launcher.home()), std::vector<std::string>{}) << "written below HOME";
    }
    if (through_ad) ++ad_runs;
    ASSERT_EQ(ad.RequestsFor("/close.txt").size(), ad_runs);
    const auto left = ChildSubreaper::Leftovers();
    ASSERT_TRUE(left.empty()) << "still running 5 s after the launcher ended:" << Describe(left);
    // A second start of this run's game would show up by the next run's count.
    ASSERT_EQ(dir.WaitForGameStarts(static_cast<std::size_t>(run)).size(),
              static_cast<std::size_t>(run));
    ASSERT_EQ(ListTree(dir.path()), folder);
  }
  EXPECT_EQ(dir.SettledGameStarts().size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace quenwick::e2e
