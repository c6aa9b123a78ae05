// The window as the options shape it, the icon error, what a run leaves on
// disk, and what the direct road looks like on screen.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

// Appends the lowest `size` bytes of `value`, least significant first, whatever the byte order of
// the machine: 22 in 4 bytes becomes 16 00 00 00 in hex. `size` must not exceed 4, as a shift by
// 32 bits or more is undefined for this type.
void PutLe(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A well-formed 16 x 16 cursor file: an icon file in all but its type field (2).
std::string CursorFile() {
  // 40 + 1024 + 64 = 1128 bytes. A mask row has 16 bits but is padded to 4 bytes, hence 16 * 4.
  constexpr std::uint32_t kImageBytes = 40 + 16 * 16 * 4 + 16 * 4;  // header, colours, mask
  std::string bytes;
  PutLe(bytes, 0, 2);  // reserved
  PutLe(bytes, 2, 2);  // type: cursor
  PutLe(bytes, 1, 2);  // one image
  bytes += '\x10';     // width
  bytes += '\x10';     // height
  // Two one-byte fields written as one zero of two bytes.
  PutLe(bytes, 0, 2);  // colour count, reserved
  PutLe(bytes, 1, 2);  // hot spot x
  PutLe(bytes, 1, 2);  // hot spot y
  PutLe(bytes, kImageBytes, 4);
  // The image follows the 6-byte file header and the single 16-byte entry: 6 + 16 = 22.
  PutLe(bytes, 22, 4);  // offset of the image
  PutLe(bytes, 40, 4);  // BITMAPINFOHEADER
  PutLe(bytes, 16, 4);
  PutLe(bytes, 32, 4);  // colour rows and mask rows
  PutLe(bytes, 1, 2);
  PutLe(bytes, 32, 2);  // bits a pixel
  // The six remaining header fields, all zero, bring it to its declared 40 bytes: 4 + 4 + 4 + 2 +
  // 2 + 24.
  for (int i = 0; i < 6; ++i) PutLe(bytes, 0, 4);
  // Stored as 00 00 00 ff, which is blue, green, red and alpha: opaque black.
  for (int i = 0; i < 16 * 16; ++i) PutLe(bytes, 0xff000000, 4);
  bytes.append(16 * 4, '\0');
  return bytes;
}

// A page that never answers and two times of -1 keep the window up for as long as the measuring
// takes; only the close at the end finishes the run.
TEST(E2eWindowOptions, CaptionAndClientSizeAsConfigured) {
  HttpServer server;
  server.Serve("/ad.html", {.never_answer = true});
  LauncherDir dir;
  dir.WriteGame();
  // The outer blanks and the quotes would be lost if the options reader trimmed or unquoted the
  // value.
  const std::string caption = "  Blanks kept, \"quotes\" too  ";
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "-1",
                   .ad_display_s = "-1",
                   .window_size = "800 600",
                   .caption = caption,
                   .close_opens_game = "0"});
  Launcher launcher(dir);
  const auto window = WaitForWindowTitled(launcher.pid(), caption);
  ASSERT_TRUE(window) << "no window titled exactly [" << caption << "]; stderr:\n"
                      << launcher.Stderr();
  const auto client = ClientGeometry(*window);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->width, 800);
  EXPECT_EQ(client->height, 600);
  ExpectCentred(*client);
  const auto hints = NormalHints(*window);
  // Equal smallest and largest sizes tell the window manager that the user cannot resize the
  // window.
  EXPECT_EQ(hints.min, std::make_pair(800, 600));
  EXPECT_EQ(hints.max, std::make_pair(800, 600));

  ASSERT_TRUE(CloseLikeUser(*window));
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_TRUE(dir.SettledGameStarts().empty());
}

TEST(E2eWindowOptions, CursorFileAsIconIsReportedAndStopsTheAdvertisement) {
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteFile("pointer.cur", CursorFile());
  // Short time-outs: had the error not stopped the advertisement, the game
  // would come within seconds.
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "2",
                   .ad_display_s = "2",
                   .caption = "Icon test",
                   .icon_path = "pointer.cur",
                   .close_opens_game = "0"});
  Launcher launcher(dir);
  // The error report is titled with the application title: the binary's name.
  const auto dialog = WaitForWindowTitled(launcher.pid(), "quenwick");
  ASSERT_TRUE(dialog) << "no error report; stderr:\n" << launcher.Stderr();
  // The picture is kept for a person to look at. Its text is not compared, and a failed screenshot
  // does not fail the test.
  const fs::path shot = ArtifactDir() / "icon-error.png";
  if (Screenshot(shot)) {
    std::cout << "error report screenshot (expect \"Icon image is not valid.\"): " << shot << '\n';
    ::testing::Test::RecordProperty("icon_error_screenshot", shot.string());
  }
  // Four seconds cover both time-outs even if they ran one after the other, 2 s + 2 s.
  EXPECT_TRUE(launcher.StaysAlive(4s));
  EXPECT_TRUE(dir.GameStarts().empty()) << "a time-out ran after the icon error";
  EXPECT_TRUE(server.Requests().empty()) << "the page was requested after the icon error";

  // Dismissing the report must not resume the advertisement: the main window stays until it is
  // closed, and the request list is checked once more after the end.
  ASSERT_TRUE(PressKey(*dialog, "Return"));
  const auto main_window = WaitForWindowTitled(launcher.pid(), "Icon test");
  ASSERT_TRUE(main_window) << "the main window should wait for the user's close";
  ASSERT_TRUE(CloseLikeUser(*main_window));
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_TRUE(dir.SettledGameStarts().empty());
  EXPECT_TRUE(server.Requests().empty());
}

// The two rows expect opposite ends. The FIFO counts as no icon, so the run goes on to its game;
// the oversized file brings up the error report, and no game starts.
TEST(E2eWindowOptions, AFifoIsNoIconAndAHugeFileIsReported) {
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  struct Row {
    const char* name;
    bool reported;
  };
  for (const Row& row : {Row{"pipe.ico", false}, Row{"huge.ico", true}}) {
    SCOPED_TRACE(row.name);
    LauncherDir dir;
    dir.WriteGame();
    if (row.reported) {
      // A good icon with more after it than any icon has.
      std::ifstream in(std::filesystem::path(QUENWICK_SOURCE_DIR) / "resources" / "quenwick.ico",
                       std::ios::binary);
      std::string icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Without this check a source file that could not be read would be padded into 2 MiB of
      // zeros, and the row would test a broken icon instead of a large one.
      ASSERT_FALSE(icon.empty());
      // Only the end grows. The header and the image offsets at the front stay as they were.
      icon.resize(2 * 1024 * 1024, '\0');
      dir.WriteFile(row.name, icon);
    } else {
      // Nobody ever writes to it: a reader that opens it waits for ever.
      ASSERT_EQ(mkfifo((dir.path() / row.name).c_str(), 0600), 0);
    }
    dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                     .ad_load_timeout_s = "10",
                     .ad_display_s = "1",
                     .caption = "Icon test",
                     .icon_path = row.name,
                     .close_opens_game = "0"});
    Launcher launcher(dir);
    if (!row.reported) {
      // Nobody closes this window, so the exit and the single start come from the 1 s display
      // time. A launcher stuck opening the FIFO would not get that far.
      EXPECT_EQ(launcher.WaitExit(), 0) << launcher.Stderr();
      EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
      continue;
    }
    const auto dialog = WaitForWindowTitled(launcher.pid(), "quenwick");
    ASSERT_TRUE(dialog) << "no error report; stderr:\n" << launcher.Stderr();
    EXPECT_TRUE(dir.GameStarts().empty());
    ASSERT_TRUE(PressKey(*dialog, "Return"));
    const auto main_window = WaitForWindowTitled(launcher.pid(), "Icon test");
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(CloseLikeUser(*main_window));
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_TRUE(dir.SettledGameStarts().empty());
  }
}

// The page tries both a cookie with a lifetime of an hour and a local storage entry, the kinds of
// data a browser would normally keep on disk between runs.
TEST(E2eNothingWritten, AdvertisementRunLeavesHomeAndFolderAlone) {
  HttpServer server;
  server.Serve("/ad.html",
               {.headers = {{"Set-Cookie", "seen=1; Max-Age=3600"}},
                .body = "<html><body><script>try { localStorage.setItem('k', 'v'); } catch (e) {}"
                        "</script><p>ad</p></body></html>"});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(
      Ini{.ad_url = server.Url("/ad.html"), .ad_load_timeout_s = "10", .ad_display_s = "2"});
  const auto before = ListTree(dir.path());
  Launcher launcher(dir);
  ASSERT_TRUE(server.WaitForRequest("/ad.html")) << "stderr:\n" << launcher.Stderr();
  EXPECT_EQ(launcher.WaitExit(), 0);
  ASSERT_EQ(dir.SettledGameStarts().size(), 1u);

  EXPECT_EQ(ListTree(launcher.home()), std::vector<std::string>{});
  // `game.log` is the only new name allowed. It is appended and then sorted into place because the
  // two lists are compared in order.
  auto expected = before;
  expected.push_back("game.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListTree(dir.path()), expected);
}

TEST(E2eScreenshot, DirectRoadShowsOnlyTheLoadingPicture) {
  HttpServer server;
  server.Serve("/ad.html",
               {.body = "<html><body style='background:#c00020'><h1>AD</h1></body></html>"});
  LauncherDir dir;
  dir.WriteGame();
  // Three seconds of display leave time for the looks below: the first comes 1 s after the answer,
  // the others after pauses of 200 and 330 ms, about 1.5 s in all plus the time the screenshots
  // take.
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "10",
                   .ad_display_s = "3",
                   .close_opens_game = "0"});
  Launcher launcher(dir);
  const auto window = WaitForWindowTitled(launcher.pid(), "Quenwick");
  ASSERT_TRUE(window) << "stderr:\n" << launcher.Stderr();
  const auto served = server.WaitForRequest("/ad.html");
  ASSERT_TRUE(served);
  // Let the page complete: on this road it loads out of sight.
  std::this_thread::sleep_until(*served->answered + 1s);
  const auto client = ClientGeometry(*window);
  const fs::path shot = ArtifactDir() / "direct-road.png";
  const auto image = Screenshot(shot);
  ASSERT_TRUE(client);
  ASSERT_TRUE(image) << "no screenshot";
  // The picture moves: two more looks at it, at spacings that are not both
  // whole turns of its loop, show it in more than one state.
  std::set<std::vector<std::uint8_t>> states;
  // Copies the 32 x 32 square in the middle of a 640 x 480 client area, (640 - 32) / 2 = 304 and
  // (480 - 32) / 2 = 224. The client's position is added because the screenshot covers more than
  // the window.
  auto picture = [&client](const Image& from) {
    std::vector<std::uint8_t> pixels;
    for (int y = 224; y < 256; ++y) {
      for (int x = 304; x < 336; ++x) {
        const auto rgb = from.At(client->x + x, client->y + y);
        pixels.insert(pixels.end(), rgb.begin(), rgb.end());
      }
    }
    return pixels;
  };
  // If the square does not fit in the screenshot, nothing is read and `states` stays empty, so the
  // check after the loop fails.
  if (image->width >= client->x + 336 && image->height >= client->y + 256) {
    states.insert(picture(*image));
    for (auto pause : {200ms, 330ms}) {
      std::this_thread::sleep_for(pause);
      const auto later = Screenshot(ArtifactDir() / "direct-road-later.png");
      ASSERT_TRUE(later) << "no screenshot";
      // Equal pictures fall together in the set, so a size of 2 means that at least one look
      // differed.
      states.insert(picture(*later));
    }
  }
  EXPECT_GE(states.size(), 2u) << "the loading picture does not move";
  std::cout << "direct road screenshot: " << shot << " (client area at " << client->x << ","
            << client->y << ")\n";
  ::testing::Test::RecordProperty("direct_road_screenshot", shot.string());
  // The pixel checks below use only the first screenshot, already in memory, so the launcher may
  // be gone by then.
  EXPECT_EQ(launcher.WaitExit(), 0);

  // The fixed square at 304,224 is the middle only at this size, and the two limits after it keep
  // the scan from running past the right and bottom edges of the image.
  ASSERT_EQ(client->width, 640);
  ASSERT_EQ(client->height, 480);
  ASSERT_LE(client->x + client->width, image->width);
  ASSERT_LE(client->y + client->height, image->height);
  int inside = 0;
  int outside = 0;
  std::string first_outside;
  for (int y = 0; y < client->height; ++y) {
    for (int x = 0; x < client->width; ++x) {
      if (x == 0 && y == 0) continue;  // the one-pixel browser may draw here
      const auto [r, g, b] = image->At(client->x + x, client->y + y);
      // Near-white counts as white. The page's background, 192,0,32, falls well below the limit,
      // so any of it that showed would be counted.
      if (r >= 250 && g >= 250 && b >= 250) continue;
      if (x >= 304 && x < 336 && y >= 224 && y < 256) {
        ++inside;
      } else if (outside++ == 0) {
        // Rows are scanned from the top, so this is the topmost stray pixel; later ones are only
        // counted.
        first_outside = std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  // An entirely white window would pass the check for stray pixels, so the picture itself has to
  // be seen as well.
  EXPECT_GT(inside, 0) << "no loading picture at 304,224";
  EXPECT_EQ(outside, 0) << "non-white client pixels outside the loading picture, first at "
                        << first_outside;
}

}  // namespace
}  // namespace quenwick::e2e
