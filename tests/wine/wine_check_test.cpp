// The real quenwick-check.exe under Wine: a console program that reports in
// UTF-8, asks the options server with the Linux build's bytes, names the
// broken line, and shows no window and starts no game. Run as the other Wine
// runs (wine_launcher_test.cpp).

#include <gtest/gtest.h>

#include "remote/http_request.h"
#include "tests/gui/support_options_server.h"
#include "tests/wine/support_wine.h"
#include "tests/wine/support_wine_server.h"

namespace quenwick::wine {
namespace {

fs::path CheckExe() { return fs::path(QUENWICK_WINDOWS_BUILD) / "quenwick-check.exe"; }

// The check, run from the folder with no argument (its default), as a
// publisher would from a console opened there.
struct CheckRun {
  int code = -1;
  std::string output;
  std::vector<XWindow> windows;
};

CheckRun RunCheck(const Prefix& prefix, const Folder& folder) {
  const fs::path exe = folder.path() / "quenwick-check.exe";
  fs::copy_file(CheckExe(), exe, fs::copy_options::overwrite_existing);
  LauncherRun run(prefix, folder, RunOptions{.cwd = folder.path(), .exe = exe});
  CheckRun result;
  result.code = run.WaitExit().value_or(-1);
  result.output = run.Output();
  result.windows = run.WindowsSeen();
  return result;
}

std::string RoadOf(const std::string& report) {
  const std::size_t at = report.rfind("\nroad: ");
  if (at == std::string::npos) return "(no road)";
  std::string road = report.substr(at + 7, report.find('\n', at + 1) - at - 7);
  if (!road.empty() && road.back() == '\r') road.pop_back();
  return road;
}

#define CHECK_OR_SKIP()                                                         \
  do {                                                                          \
    QUENWICK_WINE_OR_SKIP();                                                    \
    if (!fs::exists(CheckExe())) GTEST_SKIP() << CheckExe() << " is not built"; \
  } while (false)

TEST(WineCheck, AsksTheServerAsLinuxDoesAndReportsInUtf8) {
  CHECK_OR_SKIP();
  WholeRequestServer server;
  const std::string why = server.Start(e2e::OptionsServer::Answer(e2e::OkAnswer(
      e2e::OptionsText({"http://ignored/", "http://127.0.0.1/ad.html", "10", "0", "8", "800 600",
                        "Caf\xC3\xA9 du serveur", "", "server.exe", "1"}))));
  if (!why.empty()) GTEST_SKIP() << why;
  Prefix prefix;
  Folder folder("Tavro Caf\xC3\xA9");
  folder.AddGame();
  folder.WriteIni(Ini{.options_url = server.Url("/opts.txt"),
                      .ad_url = "http://127.0.0.1/local.html",
                      .ad_load_timeout_s = "15"});

  const CheckRun check = RunCheck(prefix, folder);
  EXPECT_EQ(check.code, 0) << check.output;
  for (const std::string& part : {
           "quenwick-check: " + folder.windows_path() + "\\tavro.ini",
           // UTF-8 sent without a charset is read as ISO-8859-1, as the launcher reads it.
           std::string("the body is read as ISO-8859-1 (no charset named)"),
           std::string("caption = \"Caf\xC3\x83\xC2\xA9 du serveur\""),
           std::string("game_path: ignored; only tavro.ini names the game"),
       }) {
    EXPECT_NE(check.output.find(part), std::string::npos) << part << "\nin:\n" << check.output;
  }
  EXPECT_EQ(RoadOf(check.output), "the game at once: the server's line 4 is 0");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], remote::BuildGetRequest(server.address(), "/opts.txt"));
  EXPECT_TRUE(folder.SettledGameStarts().empty()) << "the check started a game";
  EXPECT_TRUE(check.windows.empty()) << Describe(check.windows);
}

TEST(WineCheck, BrokenLineIsNamedAndTheLauncherQuits) {
  CHECK_OR_SKIP();
  Prefix prefix;
  Folder folder;
  folder.AddGame();
  folder.WriteIni(Ini{.ad_load_timeout_s = "15 "});
  const CheckRun check = RunCheck(prefix, folder);
  EXPECT_EQ(check.code, 1) << check.output;
  EXPECT_EQ(RoadOf(check.output), "quits: line 4 is not an integer (\"15 \")") << check.output;
  EXPECT_TRUE(folder.SettledGameStarts().empty());
  EXPECT_TRUE(check.windows.empty()) << Describe(check.windows);
}

}  // namespace
}  // namespace quenwick::wine
