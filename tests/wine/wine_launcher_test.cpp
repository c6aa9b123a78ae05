// End-to-end runs of the Windows launcher, build-windows/quenwick.exe, under
// Wine: each test gets a fresh folder with a copy of the exe and a fake game
// (tests/wine/fake_game.cpp) and a private Wine prefix, and checks what the
// player would see: which game starts, from where, when, which windows show,
// and that the launcher ends with 0.
//
// Run them alone (after building build-windows/quenwick.exe and build/):
//
//   scripts/with-display ctest --test-dir build -L wine --output-on-failure
//
// They skip, saying why, without wine64, the exe, the mingw-w64 compiler for
// the fake game, or a display with a window manager (scripts/with-display
// brings Xvfb and openbox). The runs that need an options server on port 80
// of a loopback address, or a network namespace, skip unless run as root.
// The first run makes a template Wine prefix in build/wine-template (about
// 15 s, once); every test copies it in a fraction of a second.
//
// This file: the direct road, the tavro.ini files that end the launcher at
// once, and one launcher per folder. wine_refresh_test.cpp: the options
// server and the close rule.

#include <gtest/gtest.h>

#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

// Windows opened by anything but the launcher while it ran (a crash dialog,
// a Wine dialog), and the launcher's own windows beyond its main window.
void ExpectNoDialog(const LauncherRun& run) {
  const auto seen = run.WindowsSeen();
  std::set<std::string> own;
  std::vector<XWindow> others;
  for (const auto& window : seen) {
    if (window.pid == run.pid()) {
      own.insert(window.id);
    } else {
      others.push_back(window);
    }
  }
  EXPECT_LE(own.size(), 1u) << "the launcher showed more than its window:\n" << Describe(seen);
  EXPECT_TRUE(others.empty()) << "other windows came up:\n" << Describe(others);
}

TEST(WineDirectRoad, OpensTheGameOnceFromTheLaunchersFolder) {
  QUENWICK_WINE_OR_SKIP();
  struct Row {
    const char* name;
    const char* folder;
    const char* game_path;  // line 9
    const char* game_file;  // where the game lies below the folder
    const char* ad_load_timeout_s;
    const char* ad_display_s;
  };
  const Row rows[] = {
      {"the game beside the launcher", "Tavro Racing", "game.exe", "game.exe", "0", "8"},
      {"a relative path into a sub-folder", "Tavro Racing", "bin\\tavro.exe", "bin/tavro.exe",
       "0", "8"},
      {"a relative path with forward slashes", "Tavro Racing", "bin/tavro.exe", "bin/tavro.exe",
       "0", "8"},
      {"a folder named with blanks and accents", "Café Racing", "game.exe", "game.exe", "0", "8"},
      // No browser in this build: times above zero cost nothing, as on Linux without WebKit.
      {"advertisement times above zero", "Tavro Racing", "game.exe", "game.exe", "15", "8"},
      {"advertisement shown until closed", "Tavro Racing", "game.exe", "game.exe", "15", "-1"},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder(row.folder);
    const fs::path game = folder.AddGame(row.game_file);
    folder.WriteIni(Ini{.ad_url = "http://127.0.0.1/ad.html",
                        .ad_load_timeout_s = row.ad_load_timeout_s,
                        .ad_display_s = row.ad_display_s,
                        .game_path = row.game_path});
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    const auto starts = folder.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << "output:\n" << run.Output();
    EXPECT_EQ(starts[0].exe, WindowsPath(game));
    EXPECT_EQ(starts[0].cwd, folder.windows_path());
    // At once: well within the advertisement's 15 s, had there been one.
    EXPECT_GE(starts[0].at, run.started_at());
    EXPECT_LT(starts[0].at, run.started_at() + 10s);
    EXPECT_TRUE(folder.GamesWithoutEnvironment().empty()) << "the game lost the environment";
    ExpectNoDialog(run);
  }
}

// UTF-8 text as UTF-16, little- or big-endian, with the byte-order mark.
std::string Utf16(const std::string& utf8, bool big_endian) {
  std::string out = big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  const auto put = [&](unsigned unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    unsigned code = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) code = byte & 0x07, length = 4;
    else if (byte >= 0xE0) code = byte & 0x0F, length = 3;
    else if (byte >= 0xC0) code = byte & 0x1F, length = 2;
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

std::string Join(const std::array<std::string, 10>& lines, const std::string& eol) {
  std::string text;
  for (const auto& line : lines) text += line + eol;
  return text;
}

TEST(WineTavroIni, EveryEncodingAndLineEndNamesTheSameGame) {
  QUENWICK_WINE_OR_SKIP();
  // A game whose name needs more than ASCII: é is in Windows-1252, ü too.
  const std::string game = "Café Rüdiger.exe";
  Ini ini;
  ini.game_path = game;
  const auto lines = ini.Lines();
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"UTF-8, CR LF", Join(lines, "\r\n")},
      {"UTF-8, LF, no end after line 10", Join(lines, "\n").substr(0, Join(lines, "\n").size() - 1)},
      {"UTF-8, lines after the tenth", Join(lines, "\r\n") + "eleven\r\ntwelve\r\n"},
      {"UTF-16 little-endian", Utf16(Join(lines, "\r\n"), false)},
      {"UTF-16 big-endian", Utf16(Join(lines, "\r\n"), true)},
      {"Windows-1252",
       [&] {
         auto latin = lines;
         latin[8] = "Caf\xE9 R\xFC" "diger.exe";
         return Join(latin, "\r\n");
       }()},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    const fs::path file = folder.AddGame(game);
    folder.WriteFile("tavro.ini", row.bytes);
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(), 0) << run.Output();
    const auto starts = folder.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << run.Output();
    EXPECT_EQ(starts[0].exe, WindowsPath(file));
    EXPECT_EQ(starts[0].cwd, folder.windows_path());
  }
}

TEST(WineDirectRoad, AnAbsoluteGamePathOutsideTheFolder) {
  QUENWICK_WINE_OR_SKIP();
  Prefix prefix;
  Folder folder;
  Folder elsewhere("Other Games");
  const fs::path game = elsewhere.AddGame("bin/tavro.exe");
  folder.WriteIni(Ini{.game_path = WindowsPath(game)});
  LauncherRun run(prefix, folder);
  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  const auto starts = folder.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u) << run.Output();
  EXPECT_EQ(starts[0].exe, WindowsPath(game));
  // Started from the launcher's folder, not the game's.
  EXPECT_EQ(starts[0].cwd, folder.windows_path());
}

TEST(WineStartUp, EndsAtOnceWithoutAGameWhenTavroIniCannotServe) {
  QUENWICK_WINE_OR_SKIP();
  const Ini good;
  auto with = [&](auto change) {
    Ini ini = good;
    change(ini);
    return ini;
  };
  struct Row {
    const char* name;
    std::function<void(const Folder&)> prepare;
  };
  const auto write = [](Ini ini) { return [ini](const Folder& f) { f.WriteIni(ini); }; };
  const Row rows[] = {
      {"no tavro.ini", [](const Folder&) {}},
      {"tavro.ini is a folder", [](const Folder& f) { fs::create_directory(f.path() / "tavro.ini"); }},
      {"a number that is not one", write(with([](Ini& i) { i.refresh_budget_s = "ten"; }))},
      {"a size without its blank", write(with([](Ini& i) { i.window_size = "640x480"; }))},
      {"nine lines",
       [](const Folder& f) {
         std::string bytes;
         const auto lines = Ini{}.Lines();
         for (std::size_t i = 0; i < 9; ++i) bytes += lines[i] + "\r\n";
         f.WriteFile("tavro.ini", bytes);
       }},
      {"an empty game line", write(with([](Ini& i) { i.game_path = ""; }))},
      {"a game that is a folder",
       [&](const Folder& f) {
         fs::create_directory(f.path() / "bin");
         f.WriteIni(with([](Ini& i) { i.game_path = "bin"; }));
       }},
      {"a game that is missing", write(with([](Ini& i) { i.game_path = "missing.exe"; }))},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    folder.AddGame();  // the one the default line 9 names: no run may open it
    row.prepare(folder);
    LauncherRun run(prefix, folder);
    EXPECT_EQ(run.WaitExit(15s), 0) << run.Output();
    EXPECT_TRUE(folder.SettledGameStarts().empty());
    ExpectNoDialog(run);
  }
}

TEST(WineOneLauncherPerFolder, SecondStartEndsAtOnceAndOneGameStarts) {
  QUENWICK_WINE_OR_SKIP();
  struct Row {
    const char* name;
    bool through_link;  // the second start names the folder through a symbolic link
  };
  const Row rows[] = {{"the same path twice", false}, {"one through a link to the folder", true}};
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WholeRequestServer server;
    const std::string why = server.Start(e2e::OptionsServer::Answer(e2e::OkAnswer(
        e2e::OptionsText({"", "", "10", "0", "0", "640 480", "Server caption", "", "", "1"}))));
    if (!why.empty()) GTEST_SKIP() << why;
    Folder folder;
    folder.AddGame();
    // The options server keeps the first launcher in its window for 2 s. The
    // echo waits a fifth of the budget, counted from before the echo handle
    // is opened; a probe left unanswered opens the game without asking the
    // server, another road than this one, so the wait leaves room for a busy
    // machine rather than the 2 s of a 10 s budget.
    folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"), .refresh_budget_s = "60"});
    RunOptions second_options;
    if (row.through_link) {
      const fs::path link = folder.path().parent_path() / "Linked Folder";
      fs::create_directory_symlink(folder.path(), link);
      second_options.exe = link / "quenwick.exe";
    }
    LauncherRun first(prefix, folder);
    std::this_thread::sleep_for(150ms);
    LauncherRun second(prefix, folder, second_options);

    EXPECT_EQ(first.WaitExit(), 0) << first.Output();
    EXPECT_EQ(second.WaitExit(), 0) << second.Output();
    EXPECT_EQ(folder.SettledGameStarts().size(), 1u);
    EXPECT_EQ(server.Requests().size(), 1u);
    // Whichever took the folder first: the other showed nothing.
    std::size_t launchers_with_windows = 0;
    for (const LauncherRun* run : {&first, &second}) {
      for (const auto& window : run->WindowsSeen()) {
        if (window.pid == run->pid()) {
          ++launchers_with_windows;
          break;
        }
      }
    }
    EXPECT_EQ(launchers_with_windows, 1u) << Describe(first.WindowsSeen());
  }
}

}  // namespace
}  // namespace quenwick::wine
