// The real binary's start-up roads: quitting without usable options, and the
// zero times that go straight to the game.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

// The game file is there in both rows, so an empty list of starts can only mean that the launcher
// chose not to start it. The end has to be an ordinary one too, with exit code 0.
TEST(E2eStartup, QuitsWithoutAnOptionsFile) {
  struct Row {
    const char* name;
    bool ini_is_folder;
  };
  for (const Row row : {Row{"no tavro.ini", false}, Row{"tavro.ini is a folder", true}}) {
    SCOPED_TRACE(row.name);
    LauncherDir dir;
    dir.WriteGame();
    // A folder of that name passes a plain test for existence yet holds no options, so it has to
    // end like the missing file.
    if (row.ini_is_folder) fs::create_directory(dir.path() / "tavro.ini");
    Launcher launcher(dir);
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_TRUE(dir.SettledGameStarts().empty());
  }
}

TEST(E2eStartup, EmptyProgramLineQuitsBeforeAnyServerIsAsked) {
  HttpServer server;
  // These options do name a program, `game` on the ninth line. A launcher that refreshed before
  // looking at its own empty program line could find something to start.
  server.Serve("/opts.txt",
               {.content_type = "text/plain", .body = "\n\n10\n10\n10\n640 480\nx\n\ngame\n1"});
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  for (const bool with_refresh : {false, true}) {
    SCOPED_TRACE(with_refresh ? "options_url set" : "options_url empty");
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.options_url = with_refresh ? server.Url("/opts.txt") : "",
                     .ad_url = server.Url("/ad.html"),
                     .ad_load_timeout_s = "10",
                     .game_path = ""});
    Launcher launcher(dir);
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_TRUE(dir.SettledGameStarts().empty());
    // The message is built only when the check fails, so `front()` is never called on an empty
    // list.
    EXPECT_TRUE(server.Requests().empty()) << "first request: " << server.Requests().front().target;
  }
}

TEST(E2eStartup, ZeroTimeStartsTheGameOnceFromTheLauncherFolder) {
  struct Row {
    const char* ad_load_timeout_s;
    const char* ad_display_s;
    const char* game;
  };
  // A zero in either time is enough. The last row pairs it with a display time of -1, which sets
  // no time-out and must not bring the advertisement back.
  const Row rows[] = {
      {"0", "10", "game"},
      {"10", "0", "game"},
      {"0", "-1",
       "sub/game"},  // relative into a sub-folder: still started from the launcher folder
  };
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.ad_load_timeout_s) + " / " + row.ad_display_s + " / " + row.game);
    LauncherDir dir;
    const fs::path game = dir.WriteGame(row.game);
    // With `close_opens_game` at 0, a start cannot be put down to a closed window; it has to come
    // from the zero time.
    dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                     .ad_load_timeout_s = row.ad_load_timeout_s,
                     .ad_display_s = row.ad_display_s,
                     .game_path = row.game,
                     .close_opens_game = "0"});
    Launcher launcher(dir);
    EXPECT_EQ(launcher.WaitExit(), 0);
    const auto starts = dir.SettledGameStarts();
    // Stops the row here unless there is exactly one start, since the lines below index
    // `starts[0]`.
    ASSERT_EQ(starts.size(), 1u);
    // Three views of one start: for `sub/game`, argv0 stays `sub/game` as configured, the working
    // folder is the launcher's own and not `sub`, and exe is the full path of the file.
    EXPECT_EQ(starts[0].argv0, row.game);
    EXPECT_EQ(starts[0].cwd, dir.path().string());
    EXPECT_EQ(starts[0].exe, game.string());
    EXPECT_EQ(starts[0].inherited_fds, "") << "descriptors leaked into the game";
    EXPECT_TRUE(server.Requests().empty())
        << "the advertisement was skipped, yet the page was asked for";
  }
}

// Names a shell would split, expand or run, and one an option parser would
// take for an option: each must be started as exactly that file.
TEST(E2eStartup, ProgramPathIsTakenLiterally) {
  // The slash in the second name makes it a file inside a folder called `sub dir;`.
  const char* const names[] = {
      "-x a'b \"c\" $(touch injected); d `touch injected2`.game",
      "sub dir;/ $HOME & |game*",
  };
  // Only the relative form begins with the dash of `-x`; the absolute one begins with the folder's
  // path.
  for (const bool absolute : {false, true}) {
    for (const char* name : names) {
      SCOPED_TRACE(std::string(absolute ? "absolute " : "relative ") + name);
      LauncherDir dir;
      const fs::path game = dir.WriteGame(name);
      const std::string line = absolute ? game.string() : std::string(name);
      // The default times go straight to the game, so the program line is all that varies.
      dir.WriteIni(Ini{.game_path = line});
      Launcher launcher(dir);
      EXPECT_EQ(launcher.WaitExit(), 0);
      const auto starts = dir.SettledGameStarts();
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].argv0, line);
      EXPECT_EQ(starts[0].exe, game.string());
      EXPECT_EQ(starts[0].cwd, dir.path().string());
      // A shell that ran either `touch` would do so in the launcher's folder, where the new file
      // would show.
      EXPECT_FALSE(fs::exists(dir.path() / "injected"));
      EXPECT_FALSE(fs::exists(dir.path() / "injected2"));
    }
  }
}

TEST(E2eStartup, ProgramThatIsNoGameOpensNothing) {
  // A folder is never opened; a document of no known type has no program to
  // open it. Either way the launcher ends.
  for (const bool document : {false, true}) {
    SCOPED_TRACE(document ? "document" : "folder");
    LauncherDir dir;
    // A startable game lies beside the folder or document, so falling back to it would be noticed.
    dir.WriteGame();
    if (document) {
      dir.WriteDocument("notes.qwdoc");
    } else {
      fs::create_directories(dir.path() / "gamedir");
    }
    dir.WriteIni(Ini{.game_path = document ? "notes.qwdoc" : "gamedir"});
    Launcher launcher(dir);
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_TRUE(dir.SettledGameStarts().empty());
  }
}

}  // namespace
}  // namespace quenwick::e2e
