// The one place that decides the road: what tavro.ini allows, and the
// advertisement's gate. The launcher, the starts without a display or a
// window and quenwick-check all act on these answers.

#include "app/road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/fake_host.h"

namespace quenwick {
namespace {

using testing::PathFromUtf8;

const char kGood[] = "\r\nhttp://ads/\r\n10\r\n5\r\n3\r\n640 480\r\nAd\r\n\r\ngame\r\n1\r\n";

TEST(Road, StartUpAnswersInTheLaunchersOrder) {
  const std::string dir = testing::MakeTempFolder("quenwick-road-");
  ASSERT_FALSE(dir.empty());
  const std::string app_dir = dir + "/";
  const auto write = [&](const std::string& bytes) {
    std::ofstream(PathFromUtf8(app_dir + "tavro.ini"), std::ios::binary) << bytes;
  };
  struct Row {
    const char* name;
    std::string bytes;  // written as tavro.ini; empty: none
    bool regular;       // what the file system is said to answer for it
    StartRoad road;
  };
  const std::string good = kGood;
  std::string no_game = good;
  no_game.replace(no_game.find("game"), 4, "");
  std::string server = "http://opts/" + good;
  std::string bad = good;
  bad.replace(bad.find("\r\n5\r\n"), 5, "\r\n5s\r\n");
  const Row rows[] = {
      {"not a regular file: never opened", good, false, StartRoad::kNoOptionsFile},
      {"too large to be options", std::string(kMaxOptionFileBytes + 1, 'x'), true,
       StartRoad::kUnreadable},
      {"a bad line 4", bad, true, StartRoad::kBadOptions},
      {"no game on line 9", no_game, true, StartRoad::kNoGame},
      {"no options server", good, true, StartRoad::kShowAd},
      {"an options server", server, true, StartRoad::kRefresh},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.bytes);
    int asked = 0;
    const StartUp start = DecideStartUp(app_dir, [&](const std::string& path) {
      ++asked;
      EXPECT_EQ(path, app_dir + "tavro.ini");
      return row.regular;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(start.road, row.road);
    EXPECT_EQ(Quits(start.road), row.road != StartRoad::kShowAd && row.road != StartRoad::kRefresh);
    EXPECT_EQ(start.lines.has_value(),
              row.road != StartRoad::kNoOptionsFile && row.road != StartRoad::kUnreadable);
    EXPECT_EQ(start.fault.has_value(), row.road == StartRoad::kBadOptions);
    if (row.road == StartRoad::kBadOptions) {
      ASSERT_TRUE(start.fault);
      EXPECT_EQ(start.fault->line, 4u);
      // A bad line leaves the lines before it read.
      EXPECT_EQ(start.options.ad_url, "http://ads/");
    }
  }
  ASSERT_TRUE(testing::LeaveFolder());
  std::error_code ignored;
  std::filesystem::remove_all(PathFromUtf8(dir), ignored);
}

TEST(Road, OnlyZeroTimesAndNoGameStopAtTheGate) {
  Options options;
  options.game_path = "game";
  options.ad_load_timeout_s = 5;
  options.ad_display_s = 3;
  EXPECT_EQ(PassAdGate(options), AdGate::kOpen);
  options.ad_load_timeout_s = options.ad_display_s = -1;  // never time out: they pass
  EXPECT_EQ(PassAdGate(options), AdGate::kOpen);
  options.ad_display_s = 0;
  EXPECT_EQ(PassAdGate(options), AdGate::kZeroDisplayTime);
  options.ad_load_timeout_s = 0;  // line 4 is asked first
  EXPECT_EQ(PassAdGate(options), AdGate::kZeroLoadTime);
  options.game_path.clear();  // and line 9 before both
  EXPECT_EQ(PassAdGate(options), AdGate::kNoGame);
}

}  // namespace
}  // namespace quenwick
