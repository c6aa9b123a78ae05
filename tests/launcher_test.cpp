// The launch sequence, the close rule, the window options and the advertisement
// on the fake host.

#include "app/launcher.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fake_host.h"
#include "tests/fake_network.h"

namespace quenwick {
namespace {

using testing::FakeHost;
using testing::PathFromUtf8;

// The ten lines of tavro.ini with values that lead straight to the advertisement: no options
// address, 5 s to load, 3 s on display, and a close box that opens the game. Tests change single
// lines and leave the rest.
struct IniLines {
  std::array<std::string, 10> line = {
      "", "http://ads.example/ad", "10", "5", "3", "640 480", "Game Ad", "", "game.sh", "1"};
  std::string& operator[](int number) { return line[number - 1]; }
};

// Gives each test a temporary folder, a fake host with a manual clock and a fake network. Its
// members are public because table rows reach them through a LauncherTest&, which protected access
// would not allow from a derived test.
class LauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = testing::MakeTempFolder("quenwick-launcher-");
    ASSERT_FALSE(dir_.empty());
    // The launcher works out its own folder from this path, which is how it comes to read the
    // tavro.ini written there. The program file itself is not created.
    host_.executable_path = InDir("quenwick");
    WriteFile("game.sh", "#!/bin/sh\n");
  }
  void TearDown() override {
    // Starting the launcher makes its folder the current one, and Windows does not remove a
    // current folder. If leaving it fails, the folder is left in place.
    if (dir_.empty() || !testing::LeaveFolder()) return;
    std::error_code ignored;
    std::filesystem::remove_all(PathFromUtf8(dir_), ignored);
  }

  // A fresh folder, host and network, for the next row of a table.
  void Reset() {
    // The launcher goes first because it was built on the host and the network that are replaced
    // next.
    launcher_.reset();
    TearDown();
    // Assigned in place, so the host keeps its address while its state starts afresh. Whatever a
    // row sets on the host or the network must therefore come after Reset.
    host_ = FakeHost{};
    net_.echo = testing::FakeEchoPeer(host_);
    net_.http = testing::FakeHttpPeer(host_);
    SetUp();
  }
  // A path in the test's folder, with this platform's separators.
  std::string InDir(const std::string& name) const {
    return testing::Utf8FromPath((PathFromUtf8(dir_) / PathFromUtf8(name)).make_preferred());
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the line ends exactly as given; text mode on Windows would turn \r\n into
    // \r\r\n.
    std::ofstream(PathFromUtf8(InDir(name)), std::ios::binary) << bytes;
  }
  void MakeFolder(const std::string& name) {
    std::filesystem::create_directory(PathFromUtf8(InDir(name)));
  }
  void RemoveFile(const std::string& name) { std::filesystem::remove(PathFromUtf8(InDir(name))); }
  void WriteIni(IniLines ini, const std::string& folder = "") {
    std::string text;
    for (const auto& l : ini.line) text += l + "\r\n";
    WriteFile(folder.empty() ? "tavro.ini" : folder + "/tavro.ini", text);
  }
  // Builds the launcher and runs its start-up handler.
  Launcher& Start(IniLines ini) {
    WriteIni(ini);
    return StartAsIs();
  }
  Launcher& StartAsIs() {
    // Replaces a launcher left from an earlier start, and the host has to be pointed at the new
    // one before any event reaches it.
    launcher_.emplace(host_, net_.network());
    host_.SetEvents(&*launcher_);
    // Called directly, outside the host's event loop, so a test can look at what start-up did
    // before Run shows the window.
    launcher_->OnStart();
    return *launcher_;
  }

  std::string dir_;
  // Declared before the network and the launcher, which are built on it, and so destroyed after
  // them.
  FakeHost host_;
  testing::FakeNetwork net_{host_};
  std::optional<Launcher> launcher_;
};

TEST_F(LauncherTest, QuitsOrOpensTheGameAtStartUp) {
  struct Row {
    const char* name;
    // Gets a copy of the lines that have already been written to the file. Changing the copy does
    // nothing until the row calls WriteIni again.
    std::function<void(LauncherTest&, IniLines&)> setup;
    bool game;
  };
  const Row rows[] = {
      {"no tavro.ini", [](LauncherTest& t, IniLines&) { t.RemoveFile("tavro.ini"); }, false},
      {"tavro.ini is a folder",
       [](LauncherTest& t, IniLines&) {
         t.RemoveFile("tavro.ini");
         t.MakeFolder("tavro.ini");
       },
       false},
      {"nine lines",
       [](LauncherTest& t, IniLines&) {
         // One line short of the ten that are needed, though the lines that are there would be
         // valid.
         t.WriteFile("tavro.ini", "a\nb\n1\n1\n1\n1 1\nc\nd\ne\n");
       },
       false},
      {"bad integer",
       [](LauncherTest& t, IniLines& ini) {
         ini[4] = "5s";
         t.WriteIni(ini);
       },
       false},
      {"empty line 9",
       [](LauncherTest& t, IniLines& ini) {
         ini[9] = "";
         t.WriteIni(ini);
       },
       false},
      {"zero load time",
       [](LauncherTest& t, IniLines& ini) {
         ini[4] = "0";
         t.WriteIni(ini);
       },
       true},
      {"zero display time",
       [](LauncherTest& t, IniLines& ini) {
         ini[5] = "0";
         t.WriteIni(ini);
       },
       true},
      {"game is a folder",
       [](LauncherTest& t, IniLines& ini) {
         t.MakeFolder("folder");
         // A zero display time leads straight to opening the game, so these last rows test the
         // check on the game itself and not the advertisement.
         ini[5] = "0";
         ini[9] = "folder";
         t.WriteIni(ini);
       },
       false},
      {"game missing",
       [](LauncherTest& t, IniLines& ini) {
         ini[5] = "0";
         ini[9] = "nope";
         t.WriteIni(ini);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    IniLines ini;
    WriteIni(ini);
    row.setup(*this, ini);
    StartAsIs();
    // Everything happened inside the start-up handler, before the first show.
    EXPECT_FALSE(host_.shown);
    // The end is asked for once, whether the game opened or there was nothing to open.
    EXPECT_EQ(host_.end_requests, 1);
    EXPECT_EQ(host_.opened.size(), row.game ? 1u : 0u);
    EXPECT_TRUE(host_.navigations.empty());
    // The window is still shown once the loop runs, and the end requested earlier then takes
    // effect.
    host_.Run();
    EXPECT_TRUE(host_.shown);
    EXPECT_TRUE(host_.terminated);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, OpensTheGameFromTheLauncherFolder) {
  MakeFolder("sub");
  WriteFile("sub/game.sh", "#!/bin/sh\n");
  IniLines ini;
  ini[4] = "0";
  ini[9] = "sub/game.sh";
  // Puts the current folder elsewhere, so the working folder recorded below can only come from the
  // launcher's own change of directory.
  ASSERT_TRUE(testing::LeaveFolder());
  Start(ini);
  ASSERT_EQ(host_.opened.size(), 1u);
  // The path is passed on as the file spells it; the working folder is what makes it resolve.
  EXPECT_EQ(host_.opened[0].path, "sub/game.sh");
  // Windows may give back the folder with other separators.
  EXPECT_EQ(PathFromUtf8(host_.opened[0].cwd).lexically_normal(),
            PathFromUtf8(dir_).lexically_normal())
      << host_.opened[0].cwd;
}

TEST_F(LauncherTest, LauncherFolderMayHaveAnyName) {
  // Holds UTF-8 sequences of two, three and four bytes as well as spaces, which a detour through a
  // narrower character set would damage.
  const std::string name = "Caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x8E\xAE";
  MakeFolder(name);
  WriteFile(name + "/game.sh", "#!/bin/sh\n");
  IniLines ini;
  ini[4] = "0";
  WriteIni(ini, name);
  host_.executable_path = InDir(name + "/quenwick");
  ASSERT_TRUE(testing::LeaveFolder());
  StartAsIs();
  EXPECT_TRUE(host_.errors.empty());
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].path, "game.sh");
  EXPECT_EQ(PathFromUtf8(host_.opened[0].cwd).lexically_normal(),
            PathFromUtf8(InDir(name)).lexically_normal())
      << host_.opened[0].cwd;
}

TEST_F(LauncherTest, DirectRoadLoadsThePageBeforeTheFirstShow) {
  // The load time-out is armed here, at clock 0, and not when the window appears. That is why it
  // falls due at exactly 5000 ms.
  auto& launcher = Start({});
  EXPECT_EQ(host_.navigations, std::vector<std::string>{"http://ads.example/ad"});
  EXPECT_FALSE(host_.shown);
  EXPECT_FALSE(host_.browser_pane);  // the page loads out of sight
  EXPECT_EQ(host_.caption, "Game Ad");
  host_.Run();
  // No completion: the load time-out (5 s) opens the game.
  host_.Advance(4999);
  EXPECT_TRUE(host_.opened.empty());
  host_.Advance(1);
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].at_ms, 5000);
  EXPECT_TRUE(launcher.Ending());
  // A long run afterwards shows that no timer is left to open the game again.
  host_.Advance(60000);
  EXPECT_EQ(host_.opened.size(), 1u);
}

// The first completion, at 1000 ms, starts the 3 s of display. If the second one at 2000 ms
// started them again, the game would open at 5000 instead of 4000.
TEST_F(LauncherTest, DisplayTimeCountsFromTheFirstCompletion) {
  Start({});
  host_.Run();
  host_.Advance(1000);
  host_.PostDocumentComplete("<html>ad</html>");
  host_.Advance(1000);
  host_.PostDocumentComplete("<html>frame</html>");  // does not extend the display
  host_.Advance(1999);
  EXPECT_TRUE(host_.opened.empty());
  host_.Advance(1);
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].at_ms, 4000);  // 1000 + 3 s; the load time-out never fired
}

TEST_F(LauncherTest, NoBrowserSkipsTheAdvertisementLikeAZeroLoadTime) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    host_.browser_available = false;
    IniLines ini;
    ini[6] = "800 600";
    ini[10] = close_opens_game;
    Start(ini);
    // Opened inside the start-up handler, as a zero load time would be.
    EXPECT_FALSE(host_.shown);
    ASSERT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.end_requests, 1);
    EXPECT_TRUE(host_.navigations.empty());
    // The caption and the width of 640 are the window's own, not the 800 600 asked for: without an
    // advertisement the window options are not applied.
    EXPECT_EQ(host_.caption, "Quenwick");
    EXPECT_EQ(host_.client_width, 640);
    EXPECT_TRUE(host_.errors.empty());
    host_.Run();
    EXPECT_TRUE(host_.terminated);
    launcher_.reset();
  }
  // The gate's earlier rules come first: no game, no question to the browser.
  Reset();
  host_.browser_available = false;
  IniLines ini;
  // A zero load time already settles the matter, so the host is not asked whether it has a
  // browser.
  ini[4] = "0";
  Start(ini);
  EXPECT_EQ(host_.browser_queries, 0);
  EXPECT_EQ(host_.opened.size(), 1u);
}

TEST_F(LauncherTest, BrowserLostWhileThePageLoadsOpensTheGameAtOnce) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    IniLines ini;
    ini[10] = close_opens_game;
    auto& launcher = Start(ini);
    host_.Run();
    host_.Advance(1000);
    host_.PostBrowserLoss();
    // Handles the waiting events without moving the clock, so the game's time of 1000 ms shows
    // that the loss itself opened it.
    host_.Pump();
    ASSERT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.opened[0].at_ms, 1000);
    EXPECT_TRUE(launcher.Ending());
    EXPECT_TRUE(host_.errors.empty());
    host_.Advance(60000);
    EXPECT_EQ(host_.opened.size(), 1u);
    launcher_.reset();
  }
  // Once the page is in, its display time-out ends it as usual.
  Reset();
  Start({});
  host_.Run();
  host_.Advance(1000);
  // After this the loss no longer matters. The display began at 1000 ms and still ends at 4000.
  host_.PostDocumentComplete("<html>ad</html>");
  host_.Advance(1000);
  host_.PostBrowserLoss();
  host_.Advance(1999);
  EXPECT_TRUE(host_.opened.empty());
  host_.Advance(1);
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].at_ms, 4000);
}

// A navigation that cannot start has nothing to end its wait but the load
// time-out, which a negative line 4 never ends: the game at once instead.
TEST_F(LauncherTest, PageThatCannotStartLoadingOpensTheGameAtOnce) {
  struct Row {
    const char* name;
    std::string ad_url;
    std::function<void(FakeHost&)> script;
    bool navigates;
  };
  const Row rows[] = {
      {"the browser refuses the request", "http://ads.example/ad",
       [](FakeHost& host) { host.navigate_error = "E_FAIL"; }, false},
      {"the browser is lost inside the request", "http://ads.example/ad",
       [](FakeHost& host) {
         // The loss is reported before the navigation call has returned, so the launcher hears of
         // it inside its own request. The navigation is counted, yet the game still has to open.
         host.during_navigate = [&host] {
           host.browser_available = false;
           host.events()->OnBrowserUnavailable();
         };
       },
       true},
      {"another program's address", "mailto:ads@example.com", [](FakeHost&) {}, false},
      {"a path, not an address", R"(C:\Games\ad.html)", [](FakeHost&) {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.script(host_);
    IniLines ini;
    ini[2] = row.ad_url;
    ini[4] = "-1";
    auto& launcher = Start(ini);
    host_.Run();
    EXPECT_EQ(host_.navigations.size(), row.navigates ? 1u : 0u);
    ASSERT_EQ(host_.opened.size(), 1u);
    // No time has passed on the clock, so it was not a timer that opened the game.
    EXPECT_EQ(host_.opened[0].at_ms, 0);
    EXPECT_TRUE(launcher.Ending());
    EXPECT_TRUE(host_.errors.empty());
    host_.Advance(60000);
    EXPECT_EQ(host_.opened.size(), 1u);
    launcher_.reset();
  }
}

// tavro.ini may name a page on the player's disk (a publisher's offline page
// beside the game); the page is asked for as tavro.ini's.
TEST_F(LauncherTest, LocalOptionsMayNameAFilePage) {
  IniLines ini;
  ini[2] = "file:///opt/game/offline.html";
  Start(ini);
  host_.Run();
  EXPECT_EQ(host_.navigations, std::vector<std::string>{"file:///opt/game/offline.html"});
  EXPECT_EQ(host_.page_sources, std::vector<PageSource>{PageSource::kLocal});
  // Run does not move the clock, so the load time-out is still ahead and the game stays closed.
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(LauncherTest, LostToolkitOpensTheGameWhateverTheCloseRule) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    IniLines ini;
    ini[1] = "http://127.0.0.1/opts.txt";
    ini[10] = close_opens_game;
    Start(ini);
    host_.Run();
    host_.Advance(1000);  // waiting for the refresh
    host_.PostToolkitLoss();
    host_.Pump();
    ASSERT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.opened[0].at_ms, 1000);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, CloseSignalFollowsTheCloseRule) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    IniLines ini;
    // With 20 s of display, the end seen after 600 ms must come from the page's word and not from
    // a time-out.
    ini[5] = "20";
    ini[10] = close_opens_game;
    Start(ini);
    host_.Run();
    host_.Advance(500);
    host_.PostDocumentComplete("close");
    host_.Advance(100);
    EXPECT_TRUE(host_.terminated);
    EXPECT_EQ(host_.opened.size(), std::string(close_opens_game) == "1" ? 1u : 0u);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, OnlyTheExactWordIsACloseSignal) {
  // The literal is split before "close" because c is a hexadecimal digit and would be read as part
  // of the \xBF escape. The last entry is a completion without any document, which still starts
  // the display time.
  const std::optional<std::string> texts[] = {"Close",
                                              "close\n",
                                              "\xEF\xBB\xBF"
                                              "close",
                                              "<p>close</p>",
                                              "",
                                              " close",
                                              std::nullopt};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.value_or("(no document)"));
    Reset();
    IniLines ini;
    // Under this rule a close signal would end the launcher without the game. Seeing the game open
    // at 3000 ms therefore proves that the text was not taken as one.
    ini[10] = "0";
    Start(ini);
    host_.Run();
    host_.PostDocumentComplete(text);
    host_.Advance(2999);
    EXPECT_FALSE(host_.terminated);
    host_.Advance(1);
    EXPECT_EQ(host_.opened.size(), 1u);  // the display time-out
    launcher_.reset();
  }
}

TEST_F(LauncherTest, NegativeTimesNeverTimeOut) {
  IniLines ini;
  ini[4] = "-1";  // 4294966296 ms
  Start(ini);
  host_.Run();
  // A day is 86,400,000 ms, far below the 4294966296 ms that -1 turns into, so the timer exists
  // but does not fire here. The LL keeps the product in 64 bits.
  host_.Advance(24LL * 3600 * 1000);
  EXPECT_TRUE(host_.opened.empty());

  host_.PostDocumentComplete("<html></html>");
  host_.Advance(1);
  launcher_.reset();
  Reset();
  ini = IniLines{};
  ini[5] = "-1";  // the display time-out is never armed
  Start(ini);
  host_.Run();
  host_.PostDocumentComplete("<html></html>");
  host_.Advance(24LL * 3600 * 1000);
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_EQ(host_.ActiveTimers(), 0);
  host_.PostUserClose();
  host_.Pump();
  EXPECT_EQ(host_.opened.size(), 1u);
}

// Seconds times 1000, kept modulo 2^32 = 4294967296. So -1 gives 4294967296 - 1000 = 4294966296,
// and 4294968 gives 4294968000 - 4294967296 = 704, a very short timer from a very large number.
TEST(TimerInterval, WrapsLikeThirtyTwoBitArithmetic) {
  EXPECT_EQ(TimerIntervalMs(1), 1000u);
  EXPECT_EQ(TimerIntervalMs(2147483), 2147483000u);
  EXPECT_EQ(TimerIntervalMs(-1), 4294966296u);
  EXPECT_EQ(TimerIntervalMs(-2147483), 2147484296u);
  EXPECT_EQ(TimerIntervalMs(4294968), 704u);  // wraps
}

TEST_F(LauncherTest, UserCloseWhileWaitingForTheRefresh) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    IniLines ini;
    ini[1] = "http://127.0.0.1/opts.txt";
    ini[10] = close_opens_game;
    Start(ini);
    host_.Run();
    EXPECT_TRUE(host_.navigations.empty());
    // Half of the 2 s that pass before the refresh, so the close arrives while nothing has been
    // sent yet.
    host_.Advance(1000);
    host_.PostUserClose();
    host_.Advance(5000);
    EXPECT_TRUE(host_.terminated);
    EXPECT_EQ(host_.opened.size(), std::string(close_opens_game) == "1" ? 1u : 0u);
    EXPECT_EQ(net_.echo.pings, 0);  // the refresh never ran
    EXPECT_FALSE(host_.browser_pane);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, NestedHandlersOpenTheGameOnce) {
  // A close request waiting when the loop starts, behind the start-up.
  host_.Post([this] { host_.events()->OnCloseRequest(); });
  Start({});
  EXPECT_TRUE(host_.opened.empty());
  host_.Run();
  EXPECT_EQ(host_.opened.size(), 1u);
  host_.Advance(60000);
  EXPECT_EQ(host_.opened.size(), 1u);
  launcher_.reset();

  // A close request handled inside the load time-out's handler.
  Reset();
  // Started before the launcher's own 5 s timer, so the player's close is posted at the very
  // moment the load time-out falls due.
  host_.StartTimer(5000, [this] { host_.PostUserClose(); });
  Start({});
  host_.Run();
  host_.Advance(60000);
  EXPECT_EQ(host_.opened.size(), 1u);
  launcher_.reset();

  // A time-out falling due while a completion is being handled.
  Reset();
  IniLines ini;
  ini[4] = "1";
  ini[5] = "1";
  Start(ini);
  host_.Run();
  host_.Advance(999);
  // Posted 1 ms before the load time-out. The completion is handled at 999 ms and arms the 1 s
  // display time-out, giving 1999.
  host_.PostDocumentComplete("<p>ad</p>");
  host_.Advance(3000);
  EXPECT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].at_ms,
            1999);  // the completion came first and cancelled the load time-out
}

// Opening a file can run a message loop of its own, so further handlers may start before the call
// returns. The game must open once and the end be asked for once, whatever arrives meanwhile.
TEST_F(LauncherTest, GameOpensOnceWhenTheShellHandlesMessagesWhileOpeningIt) {
  struct Row {
    const char* name;
    std::function<void(LauncherTest&)> cause;    // what opens the game
    std::function<void(LauncherTest&)> in_open;  // what the shell handles meanwhile
  };
  const Row rows[] = {
      {"the player's close while the page loads; the load time-out falls due",
       [](LauncherTest& t) { t.host_.PostUserClose(); },
       [](LauncherTest& t) { t.host_.Advance(10000); }},
      {"the display time-out; the player's close and the page's close come",
       [](LauncherTest& t) {
         t.host_.PostDocumentComplete("<p>ad</p>");
         t.host_.Advance(3000);
       },
       [](LauncherTest& t) {
         t.host_.PostUserClose();
         t.host_.PostDocumentComplete("close");
         t.host_.HandlePendingEvents();
       }},
      {"the load time-out; a completion arms the display time-out",
       [](LauncherTest& t) { t.host_.Advance(5000); },
       [](LauncherTest& t) {
         t.host_.PostDocumentComplete("<p>ad</p>");
         t.host_.Advance(10000);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // Runs while the launcher is still inside its call to open the game. A mark set only after
    // that call returned would come too late to stop a second opening.
    host_.during_open = [&] { row.in_open(*this); };
    Start({});
    host_.Run();
    row.cause(*this);
    // Lets leftover timers fall due, so a second opening could not go unnoticed.
    host_.Advance(60000);
    EXPECT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.end_requests, 1);  // the end is still asked for, once
    EXPECT_TRUE(host_.terminated);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, SigningOutIsNeverRefusedAndNeverOpensTheGame) {
  for (const char* close_opens_game : {"0", "7"}) {
    SCOPED_TRACE(close_opens_game);
    // The question alone: consent, and the advertisement goes on, since
    // another program may still cancel the sign-out.
    Reset();
    IniLines ini;
    ini[10] = close_opens_game;
    Start(ini);
    host_.Run();
    host_.PostDocumentComplete("<p>ad</p>");
    host_.Advance(1000);
    host_.PostQueryEndSession();
    host_.Pump();
    EXPECT_EQ(host_.end_session_answers, std::vector<bool>{true});
    EXPECT_TRUE(host_.opened.empty());
    EXPECT_FALSE(host_.terminated);
    // The completion came at 0 ms and 1000 ms have gone by, so this reaches the full 3 s.
    // Answering the question neither stopped nor restarted the display time.
    host_.Advance(2000);  // the display time-out, as before
    ASSERT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.opened[0].at_ms, 3000);
    launcher_.reset();

    // The session ends: the launcher ends, without the game.
    Reset();
    ini[1] = "http://127.0.0.1/opts.txt";  // while it waits for the refresh
    Start(ini);
    host_.Run();
    host_.Advance(1000);
    host_.PostQueryEndSession();
    host_.PostSessionEnd();
    host_.Pump();
    EXPECT_EQ(host_.end_session_answers, std::vector<bool>{true});
    EXPECT_TRUE(host_.terminated);
    EXPECT_TRUE(launcher_->Ending());
    EXPECT_TRUE(host_.opened.empty());
    launcher_.reset();
  }
}

TEST_F(LauncherTest, FailedChangeOfDirectoryIsReportedAndWaitsForTheUser) {
#ifdef _WIN32
  const std::string folder = "C:\\nonexistent-quenwick-folder\\";
#else
  const std::string folder = "/nonexistent-quenwick-folder/";
#endif
  // Start still writes tavro.ini to the temporary folder, but the launcher looks in this one,
  // which does not exist, and fails before it reads any options.
  host_.executable_path = folder + "quenwick";
  Start({});
  ASSERT_EQ(host_.errors.size(), 1u);
  EXPECT_NE(host_.errors[0].find(folder), std::string::npos) << host_.errors[0];
  // After the report no end is requested; the window stays until the player closes it.
  EXPECT_EQ(host_.end_requests, 0);
  host_.Run();
  host_.Advance(10000);
  EXPECT_FALSE(host_.terminated);
  host_.PostUserClose();  // close_opens_game is still 0: no options were read
  host_.Pump();
  EXPECT_TRUE(host_.terminated);
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(LauncherTest, VanishedFolderIsReportedAndEnds) {
  IniLines ini;
  ini[1] = "http://127.0.0.1/opts.txt";
  Start(ini);
  host_.Run();
  // The launcher has made the folder current, so it has to be left before it can be removed.
  ASSERT_TRUE(testing::LeaveFolder());
  // Keeps dir_ set, so the name can still be compared with the report below. The framework's own
  // call later finds nothing to remove and ignores that.
  TearDown();  // the launcher's folder is removed while it waits
  ASSERT_FALSE(std::filesystem::exists(PathFromUtf8(dir_)));
  host_.PostUserClose();
  host_.Pump();
  ASSERT_EQ(host_.errors.size(), 1u);
  EXPECT_NE(host_.errors[0].find(dir_), std::string::npos);
  EXPECT_TRUE(host_.terminated);
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(LauncherTest, BadIconStopsTheAdvertisement) {
  // The length is given because the text begins with a zero byte; without it the string would be
  // empty.
  WriteFile("bad.cur", std::string("\0\0\2\0\1\0", 6));
  host_.icon_error = "Icon image is not valid";
  IniLines ini;
  ini[8] = "bad.cur";
  ini[10] = "0";
  Start(ini);
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Icon image is not valid"});
  EXPECT_TRUE(host_.navigations.empty());
  // No load time-out was armed, so after the error the launcher waits for the player alone, as the
  // 60 s below confirm.
  EXPECT_EQ(host_.ActiveTimers(), 0);
  EXPECT_EQ(host_.caption, "Game Ad");  // applied before the icon
  host_.Run();
  host_.Advance(60000);
  EXPECT_FALSE(host_.terminated);
  host_.PostUserClose();
  host_.Pump();
  EXPECT_TRUE(host_.terminated);
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(LauncherTest, IconIsLoadedOnlyFromAnExistingFile) {
  MakeFolder("icons");
  WriteFile("game.ico", "ico");
  for (const char* path : {"", "missing.ico", "icons", "game.ico"}) {
    SCOPED_TRACE(path);
    // The same host serves all four rows, so icons recorded by one row must not count in the next.
    host_.icons.clear();
    IniLines ini;
    ini[8] = path;
    Start(ini);
    // An empty, missing or folder path is passed over without asking the host for an icon.
    EXPECT_EQ(host_.icons.size(), std::string(path) == "game.ico" ? 1u : 0u);
    launcher_.reset();
  }
}

TEST_F(LauncherTest, ApplyWindowOptionsKeepsTheCentre) {
  struct Row {
    const char* size;
    int dx, dy;
  };
  // The shift is half the difference from 640 by 480, rounded towards zero. For 800 600 it is (640
  // - 800) / 2 = -80 and (480 - 600) / 2 = -60; for 643 it is -3 / 2 = -1; for 641 it is -1 / 2 =
  // 0, so an odd pixel is not split.
  const Row rows[] = {{"640 480", 0, 0}, {"800 600", -80, -60}, {"643 483", -1, -1},
                      {"641 481", 0, 0}, {"637 477", 1, 1},     {"400 300", 120, 90}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    host_ = FakeHost{};
    // The fresh host has lost the path set in SetUp, and without it the launcher would not find
    // the tavro.ini of this test.
    host_.executable_path = InDir("quenwick");
    host_.left = 500;
    host_.top = 300;
    IniLines ini;
    ini[1] = "http://127.0.0.1/opts.txt";  // keeps the window untouched until the refresh
    ini[6] = row.size;
    auto& launcher = Start(ini);
    launcher.ApplyWindowOptions();
    EXPECT_EQ(host_.left, 500 + row.dx);
    EXPECT_EQ(host_.top, 300 + row.dy);
    if (std::string(row.size) == "640 480") {
      // A size that already fits must not cause a resize.
      EXPECT_EQ(host_.resizes, 0);
    }
    launcher_.reset();
  }
}

TEST_F(LauncherTest, SizeLockUndoesOtherSizesAndSettles) {
  IniLines ini;
  ini[1] = "http://127.0.0.1/opts.txt";
  ini[6] = "800 600";
  auto& launcher = Start(ini);
  launcher.ApplyWindowOptions();
  EXPECT_EQ(host_.client_width, 800);
  EXPECT_EQ(host_.client_height, 600);
  // The user maximises the window: the lock restores state and size at once.
  host_.state = WindowState::kMaximized;
  host_.client_width = 1920;
  host_.client_height = 1080;
  // Clears the count left by ApplyWindowOptions, so the figure below covers the undoing alone.
  host_.resizes = 0;
  launcher.OnResize();
  EXPECT_EQ(host_.state, WindowState::kNormal);
  EXPECT_EQ(host_.client_width, 800);
  EXPECT_EQ(host_.client_height, 600);
  EXPECT_EQ(host_.resizes, 2);

  // A window manager that grants less: the window takes it, no loop.
  host_.grant_width = [](int v) { return std::min(v, 700); };
  host_.client_width = 900;
  host_.resizes = 0;
  launcher.OnResize();
  EXPECT_EQ(host_.client_width, 700);
  EXPECT_EQ(host_.resizes, 1);
}

TEST(AppDir, IsTheExecutablesFolder) {
  // Everything through the last slash is kept. A bare file name has none, and gives the current
  // folder.
  EXPECT_EQ(host::AppDirFromPosixPath("/opt/game/quenwick"), "/opt/game/");
  EXPECT_EQ(host::AppDirFromPosixPath("/quenwick"), "/");
  EXPECT_EQ(host::AppDirFromPosixPath("quenwick"), "./");

  // In raw strings a backslash stands for itself, so the second row really expects two. The
  // accented name is spliced in from ordinary literals, because \xC3\xA9 would not be an escape
  // inside a raw one.
  const struct {
    const char* exe;
    const char* dir;
  } windows[] = {
      {R"(C:\Games\Tavro\quenwick.exe)", R"(C:\Games\Tavro\)"},
      {R"(C:\quenwick.exe)", R"(C:\\)"},  // the root keeps its separator: doubled
      {R"(C:quenwick.exe)", R"(C:\)"},
      {R"(\\server\share\quenwick.exe)", R"(\\server\share\)"},
      {R"(C:\Games\Caf)"
       "\xC3\xA9"
       R"( Racing\quenwick.exe)",
       R"(C:\Games\Caf)"
       "\xC3\xA9"
       R"( Racing\)"},
  };
  for (const auto& row : windows)
    EXPECT_EQ(host::AppDirFromWindowsPath(row.exe), row.dir) << row.exe;
}

}  // namespace
}  // namespace quenwick

namespace quenwick {
namespace {

// The length is taken from the body, so the answer counts as complete; a length larger than the
// body would be a download cut short.
std::string OkAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Ten lines like tavro.ini, differing from the local ones in address, times, size, caption, game
// and close rule, so a test can tell which set is in force. Several tests find and replace pieces
// of this text, such as the line holding 7, so those pieces have to stay findable.
const char* const kServerOptions =
    "http://ignored/\r\nhttp://server.example/ad\r\n10\r\n7\r\n4\r\n800 600\r\nFrom the "
    "server\r\n\r\n"
    "other-game.sh\r\n0\r\n";

// Starts the launcher on the road that first waits 2 s, then probes the server and downloads its
// options. Tests set up the network's answers before calling StartRefresh and then move the clock
// past that wait.
class Refresh : public LauncherTest {
 public:
  Launcher& StartRefresh(IniLines ini = {}) {
    // Fills in the default address only when the test gave none, so a row can use one of its own.
    if (ini[1].empty()) ini[1] = "http://127.0.0.1/opts.txt";
    auto& launcher = Start(ini);
    host_.Run();
    return launcher;
  }
};

TEST_F(Refresh, TakesTheServersOptionsButNotItsGame) {
  net_.http.answer = OkAnswer(kServerOptions);
  auto& launcher = StartRefresh();
  host_.Advance(1999);
  EXPECT_EQ(net_.echo.pings, 0);
  host_.Advance(1);
  EXPECT_TRUE(host_.browser_pane);
  EXPECT_EQ(net_.echo.hosts, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(net_.http.requests.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // request begins with this line.
  EXPECT_EQ(net_.http.requests[0].rfind("GET /opts.txt HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(launcher.options().caption, "From the server");
  // The server names other-game.sh, yet the path from the local file stays in force: a server can
  // change the advertisement but not what is run.
  EXPECT_EQ(launcher.options().game_path, "game.sh");
  EXPECT_EQ(host_.caption, "From the server");
  EXPECT_EQ(host_.client_width, 800);
  EXPECT_EQ(host_.navigations, std::vector<std::string>{"http://server.example/ad"});
  // The server's close_opens_game (0) governs the close box from now on.
  host_.PostUserClose();
  host_.Pump();
  EXPECT_TRUE(host_.terminated);
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(Refresh, AServersIconOnAShareIsNoIconFile) {
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "share" : "local");
    Reset();
    WriteFile("x.ico", "ico");
    // The same file, spelt as a path that may leave the machine: a \\?\ path
    // on Windows, two leading slashes on POSIX.
#ifdef _WIN32
    const std::string icon = share ? "\\\\?\\" + InDir("x.ico") : InDir("x.ico");
#else
    // The local path already starts with a slash, so one more in front gives the two leading
    // slashes of a share.
    const std::string icon = share ? "/" + InDir("x.ico") : InDir("x.ico");
#endif
    std::string text = kServerOptions;
    text.replace(text.find("server\r\n\r\n") + 8, 0, icon);
    net_.http.answer = OkAnswer(text);
    auto& launcher = StartRefresh();
    host_.Advance(2000);
    ASSERT_EQ(launcher.options().caption, "From the server");
    // Never looked at: no icon file, as when the server names a folder.
    EXPECT_EQ(launcher.options().icon_path, share ? "" : icon);
    EXPECT_EQ(host_.icons, share ? std::vector<std::string>{} : std::vector{icon});
    EXPECT_TRUE(host_.errors.empty());
    EXPECT_EQ(host_.navigations, std::vector<std::string>{"http://server.example/ad"});
  }
}

// Anyone on the player's network can answer for the options server: its line
// 2 may name only a web page. Anything else is no advertisement, and the game.
TEST_F(Refresh, ServerMayNameOnlyAWebPage) {
  // Schemes are compared without regard to case: HTTPS passes as https does, and FILE is turned
  // away like file. For about: the whole address has to match, so blankx fails as well as the
  // empty rest.
  const struct {
    const char* ad_url;
    bool navigates;
  } rows[] = {
      {"http://server.example/ad", true},
      {"HTTPS://server.example/ad", true},
      {"file:///C:/Users/player/secret.html", false},
      {"FILE://attacker/share/ad.html", false},
      {R"(\\attacker\share\ad.html)", false},
      {"ms-settings:privacy", false},
      // about: is about:blank only; the browser's own pages are not the
      // server's to open.
      {"about:blank", true},
      {"ABOUT:blank", true},
      {"about:settings", false},
      {"about:flags", false},
      {"about:srcdoc", false},
      {"about:blankx", false},
      {"about:", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ad_url);
    Reset();
    std::string options = kServerOptions;
    // 24 is the length of the address being replaced; a change to it in kServerOptions has to be
    // matched here.
    options.replace(options.find("http://server.example/ad"), 24, row.ad_url);
    net_.http.answer = OkAnswer(options);
    IniLines ini;
    ini[4] = "-1";
    StartRefresh(ini);
    host_.Advance(2000);
    if (row.navigates) {
      // The address reaches the browser as the server spelt it, upper case included, and is marked
      // as coming from the server.
      EXPECT_EQ(host_.navigations, std::vector<std::string>{row.ad_url});
      EXPECT_EQ(host_.page_sources, std::vector<PageSource>{PageSource::kServer});
      EXPECT_TRUE(host_.opened.empty());
    } else {
      EXPECT_TRUE(host_.navigations.empty());
      ASSERT_EQ(host_.opened.size(), 1u);
      // The game opens at the moment of the refresh, with no load time-out in between.
      EXPECT_EQ(host_.opened[0].at_ms, 2000);
    }
    EXPECT_TRUE(host_.errors.empty());
    launcher_.reset();
  }
}

// What comes due at one moment: the events already waiting when a time-out
// or the probe's end falls due are taken before the step that follows it, as
// they were when that step waited for them, and so a close on its way wins.
TEST_F(Refresh, EventsAlreadyWaitingGoBeforeTheNextStep) {
  using Script = std::function<void(LauncherTest&)>;
  const Script nothing = [](LauncherTest&) {};
  struct Row {
    const char* name;
    // The load time-out falls due at 5 s. The display time-out does so at 1 s + 3 s, and the
    // silent probe at 2 s + 2 s, both 4000 ms.
    std::int64_t due_ms;  // when the step falls due, and the close is posted
    bool refresh;         // the refresh road
    Script before_start, after_run;
  };
  const Row rows[] = {
      {"the load time-out", 5000, false, nothing, nothing},
      {"the display time-out", 4000, false, nothing,
       [](LauncherTest& t) {
         t.host_.Advance(1000);
         t.host_.PostDocumentComplete("<p>ad</p>");
       }},
      {"the probe's end", 4000, true,
       [](LauncherTest& t) { t.net_.echo.answer = testing::FakeEchoPeer::Answer::kSilent; },
       nothing},
  };
  for (const Row& row : rows) {
    for (const char* close_opens_game : {"0", "1"}) {
      SCOPED_TRACE(std::string(row.name) + ", line 10 " + close_opens_game);
      Reset();
      // Started before the launcher's, so it ticks first when both fall due.
      host_.StartTimer(static_cast<std::uint32_t>(row.due_ms), [this] { host_.PostUserClose(); });
      IniLines ini;
      if (row.refresh) ini[1] = "http://127.0.0.1/opts.txt";
      ini[10] = close_opens_game;
      // Runs after Reset, which would otherwise undo the silent echo peer.
      row.before_start(*this);
      Start(ini);
      host_.Run();
      row.after_run(*this);
      // A row may already have moved the clock, as the display one does by 1000 ms, so only the
      // remainder is added.
      host_.Advance(row.due_ms - host_.now_ms);
      EXPECT_TRUE(host_.terminated);
      // The close follows line 10; the time-out or the failed probe would
      // have opened the game whatever it says.
      EXPECT_EQ(host_.opened.size(), std::string(close_opens_game) == "1" ? 1u : 0u);
      EXPECT_TRUE(net_.http.requests.empty());
      launcher_.reset();
    }
  }
}

TEST_F(Refresh, ASlowBrowserStartIsPartOfTheWaitNotAddedToIt) {
  net_.http.answer = OkAnswer(kServerOptions);
  // Preparing the browser takes 700 of the 2000 ms, which leaves 1300. Waiting the full 2 s on top
  // would delay the ping to 2700.
  host_.prepare_browser_ms = 700;
  StartRefresh();
  host_.Advance(1299);
  EXPECT_EQ(net_.echo.pings, 0);
  host_.Advance(1);
  EXPECT_EQ(net_.echo.pings, 1);
}

TEST_F(Refresh, FailedDownloadsKeepTheLocalOptions) {
  // The answers cover too few lines, error and redirect statuses, an answer without a body, a body
  // shorter than announced, and silence. None may replace the local options, not even in part.
  const std::optional<std::string> answers[] = {
      OkAnswer("1\r\n2\r\n3\r\n4\r\n5\r\n6 6\r\n7\r\n8\r\n9\r\n"),  // nine lines
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nhttp://x/\r\n",  // cut short
      std::nullopt,  // headers never come: the read wait (8 s) runs out
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.value_or("(silence)"));
    Reset();
    net_.http.answer = answer;
    auto& launcher = StartRefresh();
    // The silent row aside, the outcome is known at 2000 ms, since these answers take no time on
    // the clock.
    host_.Advance(2000);
    if (!answer) {
      EXPECT_TRUE(host_.navigations.empty());
      host_.Advance(7999);
      EXPECT_TRUE(host_.navigations.empty());
      host_.Advance(1);
    }
    // A single request means that the redirect is not followed and a failure is not tried again.
    EXPECT_EQ(net_.http.requests.size(), 1u);
    EXPECT_EQ(launcher.options().caption, "Game Ad");
    // After a failed download the advertisement still runs, from the local address. A failed probe
    // is different: it leads straight to the game.
    EXPECT_EQ(host_.navigations, std::vector<std::string>{"http://ads.example/ad"});
    launcher_.reset();
  }
}

TEST_F(Refresh, FailedProbeStartsTheGameAtOnce) {
  for (auto answer :
       {testing::FakeEchoPeer::Answer::kSilent, testing::FakeEchoPeer::Answer::kUnknownHost}) {
    Reset();
    net_.echo.answer = answer;
    StartRefresh();
    // 2 s until the refresh plus the echo wait of 10 s / 5 = 2 s. An unknown host fails its
    // look-up at once, so there the game opens at 2000 instead.
    host_.Advance(4000);  // the refresh at 2 s, then the echo wait
    ASSERT_EQ(host_.opened.size(), 1u);
    // A silent host is waited for one fifth of the 10 s budget.
    EXPECT_EQ(host_.opened[0].at_ms,
              answer == testing::FakeEchoPeer::Answer::kSilent ? 4000 : 2000);
    EXPECT_TRUE(net_.http.requests.empty());
    EXPECT_TRUE(host_.navigations.empty());
    launcher_.reset();
  }
  // A port in the URL fails the probe's look-up.
  Reset();
  IniLines ini;
  // The port stays in the host name that the probe looks up, so the look-up fails and no ping is
  // sent.
  ini[1] = "http://127.0.0.1:8080/opts.txt";
  StartRefresh(ini);
  host_.Advance(2000);
  EXPECT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(net_.echo.pings, 0);
}

TEST_F(Refresh, ServerCanSwitchTheAdvertisementOff) {
  std::string options = kServerOptions;
  options.replace(options.find("\r\n7\r\n"), 5, "\r\n0\r\n");
  net_.http.answer = OkAnswer(options);
  StartRefresh();
  host_.Advance(2000);
  ASSERT_EQ(host_.opened.size(), 1u);
  // Even when the server ends the advertisement, the game opened is the one from the local file.
  EXPECT_EQ(host_.opened[0].path, "game.sh");
  EXPECT_TRUE(host_.navigations.empty());
}

TEST_F(Refresh, WithoutIcmpRightsAConnectionStandsInForTheEcho) {
  using Connect = testing::FakeHttpPeer::Connect;
  struct Row {
    Connect connect;
    bool refreshed;
    // The -1 is never compared; it marks the row in which the advertisement runs.
    std::int64_t game_at_ms;  // the game, or -1 for the advertisement
  };
  // The echo wait is one fifth of the 10 s budget: 2 s after the refresh began.
  for (const Row& row : {Row{Connect::kAccept, true, -1}, Row{Connect::kRefuse, false, 2000},
                         Row{Connect::kSilent, false, 4000}}) {
    SCOPED_TRACE(static_cast<int>(row.connect));
    Reset();
    net_.echo.answer = testing::FakeEchoPeer::Answer::kRefused;
    net_.http.connect = row.connect;
    net_.http.answer = OkAnswer(kServerOptions);
    auto& launcher = StartRefresh();
    host_.Advance(4000);
    EXPECT_EQ(net_.echo.pings, 0);
    // The stand-in connection, then the download's own.
    const std::vector<std::uint16_t> ports(row.refreshed ? 2 : 1, 80);
    EXPECT_EQ(net_.http.connect_ports, ports);
    EXPECT_EQ(net_.http.requests.size(), row.refreshed ? 1u : 0u);
    if (row.refreshed) {
      EXPECT_EQ(launcher.options().caption, "From the server");
      EXPECT_EQ(host_.navigations, std::vector<std::string>{"http://server.example/ad"});
      EXPECT_TRUE(host_.opened.empty());
    } else {
      ASSERT_EQ(host_.opened.size(), 1u);
      // A refused connection settles the probe at once, at 2000 ms. A silent one uses the whole
      // echo wait and ends at 4000.
      EXPECT_EQ(host_.opened[0].at_ms, row.game_at_ms);
      EXPECT_TRUE(host_.navigations.empty());
    }
    launcher_.reset();
  }
}

TEST_F(Refresh, UserCloseDuringTheStandInConnectionEndsTheRefresh) {
  net_.echo.answer = testing::FakeEchoPeer::Answer::kRefused;
  net_.http.connect = testing::FakeHttpPeer::Connect::kSilent;
  int slices = 0;
  net_.http.while_silent = [this, &slices] {
    // Counts the silent slices and posts the close in the second, so it arrives while the
    // connection is still pending.
    if (++slices == 2) host_.PostUserClose();
  };
  StartRefresh();
  host_.Advance(4000);
  EXPECT_TRUE(host_.terminated);
  ASSERT_EQ(host_.opened.size(), 1u);
  // Two slices of 250 ms after the refresh at 2000, with one more allowed for the wait to notice
  // the close.
  EXPECT_LE(host_.now_ms, 2000 + 3 * 250);
  EXPECT_TRUE(net_.http.requests.empty());
}

TEST_F(Refresh, NoBrowserStillAsksTheServerThenOpensTheGame) {
  for (const char* close_opens_game : {"0", "1"}) {
    SCOPED_TRACE(close_opens_game);
    Reset();
    // The missing browser is acted on only after the refresh here, because the server's options
    // may still change what happens.
    host_.browser_available = false;
    net_.http.answer = OkAnswer(kServerOptions);
    IniLines ini;
    ini[10] = close_opens_game;
    auto& launcher = StartRefresh(ini);
    host_.Advance(2000);
    EXPECT_EQ(net_.http.requests.size(), 1u);
    EXPECT_EQ(launcher.options().caption, "From the server");  // the server's options were taken
    ASSERT_EQ(host_.opened.size(), 1u);
    EXPECT_EQ(host_.opened[0].path, "game.sh");
    EXPECT_EQ(host_.opened[0].at_ms, 2000);
    // As with a zero load time: no page, no window options, no report.
    EXPECT_TRUE(host_.navigations.empty());
    // The server's caption was taken into the options but not put on the window, which keeps its
    // own title and its width of 640.
    EXPECT_EQ(host_.caption, "Quenwick");
    EXPECT_EQ(host_.client_width, 640);
    EXPECT_TRUE(host_.errors.empty());
    EXPECT_TRUE(host_.terminated);
    launcher_.reset();
  }
}

TEST_F(Refresh, BrowserLostBeforeThePageIsAskedForSkipsIt) {
  net_.http.answer = OkAnswer(kServerOptions);
  StartRefresh();
  host_.Advance(1000);
  // The loss is remembered and acted on at the refresh, at 2000 ms; the download still runs before
  // the game opens.
  host_.PostBrowserLoss();  // the warm-up's web process did not start
  host_.Advance(500);
  EXPECT_TRUE(host_.opened.empty());  // nothing happens before the refresh
  host_.Advance(500);
  EXPECT_EQ(net_.http.requests.size(), 1u);
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0].at_ms, 2000);
  EXPECT_TRUE(host_.navigations.empty());
}

TEST_F(Refresh, UserCloseDuringTheWaitsEndsTheRefresh) {
  for (bool during_probe : {true, false}) {
    for (const char* close_opens_game : {"0", "1"}) {
      SCOPED_TRACE(std::string(during_probe ? "probe " : "download ") + close_opens_game);
      Reset();
      if (during_probe) net_.echo.answer = testing::FakeEchoPeer::Answer::kSilent;
      int slices = 0;
      auto close_once = [this, &slices] {
        // Comparing with exactly 2 posts a single close, even if more slices follow.
        if (++slices == 2) host_.PostUserClose();
      };
      // Both peers share the counter, but only the one that is silent in this round calls it: the
      // echo peer during the probe, the HTTP peer during the download.
      net_.echo.while_silent = close_once;
      net_.http.while_silent = close_once;  // the download never answers
      IniLines ini;
      ini[10] = close_opens_game;
      StartRefresh(ini);
      host_.Advance(4000);
      EXPECT_TRUE(host_.terminated);
      EXPECT_EQ(host_.opened.size(), std::string(close_opens_game) == "1" ? 1u : 0u);
      EXPECT_TRUE(host_.navigations.empty());
      EXPECT_LE(host_.now_ms, 2000 + 3 * 250);  // the wait stopped right after the close
      launcher_.reset();
    }
  }
}

}  // namespace
}  // namespace quenwick
