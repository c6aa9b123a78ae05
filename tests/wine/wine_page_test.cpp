// The Windows launcher under Wine with the stand-in WebView2 runtime, on what
// WebView2's documentation allows and the common case does not show: the main
// document's response after the completion, through redirects, for an
// address with a fragment, without content or not at all; and the page guard
// (the script injected into every document) in place before the page is
// asked for, or no page. See wine_launcher_test.cpp for how to run them.

#include <gtest/gtest.h>

#include <vector>

#include "tests/wine/support_wine.h"

namespace quenwick::wine {
namespace {

// --- The page's text: only the final document's bytes, whatever the order.

enum class End { kWithoutGame, kDisplayTimeOut };
struct TextRow {
  const char* name;
  const char* script;
  const char* target;  // the advertisement's address on the page server
  bool redirects;      // /old/ad.html -> /moved.html -> /ad.html
  const char* load_s;
  End end;
};

// Every page says "close" and line 10 is 0: a close ends without the game, a
// text that could not be had lets the 1 s display time run.
void RunTextRows(const std::vector<TextRow>& rows) {
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    if (row.redirects) {
      page.Redirect("/old/ad.html", 301, "/moved.html");
      page.Redirect("/moved.html", 302, "ad.html");  // relative to /moved.html
    }
    QUENWICK_SERVER_OR_SKIP(page, "close");
    Folder folder;
    folder.AddGame();
    folder.AddStandin(std::string(row.script) + "\n");
    const bool closes = row.end == End::kWithoutGame;
    folder.WriteIni(Ini{.ad_url = page.Url(row.target),
                        .ad_load_timeout_s = row.load_s,
                        .ad_display_s = closes ? "10" : "1",
                        .close_opens_game = "0"});
    LauncherRun run(prefix, folder);
    const auto requests = page.WaitForRequests(row.redirects ? 3 : 1, kWindowDeadline);
    ASSERT_EQ(requests.size(), row.redirects ? 3u : 1u) << run.Output() << folder.StandinLog();
    const auto games = FinishAdRun(run, prefix, folder, closes ? 0 : 1);
    const std::string log = folder.StandinLog();
    EXPECT_NE(log.find("IsSuccess=1"), std::string::npos) << log;
    if (row.redirects) {
      EXPECT_NE(log.find("IsRedirected=1"), std::string::npos) << log;
    }
    if (closes) {
      EXPECT_TRUE(games.empty()) << "the final document's close was not taken\n" << log;
      continue;
    }
    ASSERT_EQ(games.size(), 1u) << log;
    EXPECT_GE(games[0].at, requests.back() + 1s) << "the display time-out did not run";
    // The completion waits for its text at most a couple of seconds.
    EXPECT_LT(games[0].at, requests.back() + 1s + kLate);
  }
}

TEST(WinePageText, TheFinalDocumentsCloseIsTakenInEveryOrderAndShape) {
  QUENWICK_STANDIN_OR_SKIP();
  RunTextRows({
      {"the response after the completion", "response_event=after_completion", "/ad.html", false,
       "30", End::kWithoutGame},
      {"the content after the completion", "content_after_completion=1", "/ad.html", false, "30",
       End::kWithoutGame},
      {"a chain of two redirects", "", "/old/ad.html", true, "30", End::kWithoutGame},
      {"an address with a fragment", "", "/ad.html#summer", false, "30", End::kWithoutGame},
      {"all three, the response last", "response_event=after_completion", "/old/ad.html#summer",
       true, "30", End::kWithoutGame},
      // The completion went out without the text: the text still closes.
      {"the content long after the completion", "content_delay_ms=4000", "/ad.html", false, "30",
       End::kWithoutGame},
  });
}

TEST(WinePageText, WithoutTheDocumentsBytesTheCompletionCountsWithoutAText) {
  QUENWICK_STANDIN_OR_SKIP();
  RunTextRows({
      {"the content fails", "get_content=fail", "/ad.html", false, "30", End::kDisplayTimeOut},
      {"the content is refused", "get_content=refuse", "/ad.html", false, "30",
       End::kDisplayTimeOut},
      {"no response at all", "response_event=none", "/ad.html", false, "30", End::kDisplayTimeOut},
      // No load time-out to end the wait for the text: the browser's own bound does.
      {"no response and a negative load time", "response_event=none", "/ad.html", false, "-1",
       End::kDisplayTimeOut},
  });
}

// --- The page guard: in place before the page is asked for, or no page.

TEST(WinePageGuard, ThePageIsAskedForOnlyOnceTheGuardIsInPlace) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    const char* script;
    bool page;  // the advertisement is shown
  };
  const Row rows[] = {
      {"the guard's completion comes late", "add_script_delay_ms=1500", true},
      {"the guard is refused", "add_script=fail", false},
      {"the guard's completion never comes", "add_script=never", false},
  };
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, "<html><body>Tavro Racing</body></html>");
    Folder folder;
    folder.AddGame();
    folder.AddStandin(std::string(row.script) + "\n");
    // A load time-out far beyond the guard's own bound of a few seconds.
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "120",
                        .ad_display_s = "1",
                        .close_opens_game = "1"});
    LauncherRun run(prefix, folder);
    // FinishAdRun: no "NAVIGATE BEFORE SCRIPT READY" in the stand-in's log.
    const auto games = FinishAdRun(run, prefix, folder, 1);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    const std::string log = folder.StandinLog();
    // A PDF's toolbar: no Print, Save, Save As, full screen or "..." menu.
    EXPECT_NE(log.find("settings HiddenPdfToolbarItems=0x1807"), std::string::npos) << log;
    if (row.page) {
      const auto requests = page.Requests();
      ASSERT_EQ(requests.size(), 1u) << log;
      EXPECT_LT(log.find("AddScriptToExecuteOnDocumentCreated completed"), log.find("Navigate "))
          << log;
      EXPECT_GE(games[0].at, requests[0] + 1s);
      EXPECT_LT(games[0].at, requests[0] + 1s + kLate);
    } else {
      EXPECT_TRUE(page.Requests().empty()) << "the page came without its guard";
      EXPECT_EQ(log.find("Navigate "), std::string::npos) << log;
      EXPECT_NE(run.Output().find("quenwick: no advertisement: "), std::string::npos)
          << run.Output();
      // Long before the load time-out: the guard's own bound (5 s) ended the wait.
      EXPECT_LT(games[0].at, run.started_at() + 30s);
    }
  }
}

}  // namespace
}  // namespace quenwick::wine
