// The Windows launcher under Wine and its stderr: the page decides how many
// windows the sweep closes, and each one closed is a line on stderr. A
// stderr that nobody reads (a game manager that starts the launcher and
// never looks at its output) holds up nothing, and the lines are capped.
// See wine_launcher_test.cpp for how to run them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "tests/wine/support_wine.h"

namespace quenwick::wine {
namespace {

constexpr const char* kClosedLine = ": closed a window the page opened: ";
constexpr const char* kOverLine = ": closed more windows the page opened; no more are told";

// The stand-in's windows (script: owned_windows), on the screen for a moment.
bool OwnedWindow(const XWindow& window) { return window.title.rfind("standin owned ", 0) == 0; }

// A pipe whose read end the test holds and never reads, full from the
// start: the launcher's first write to it would wait for ever.
class FullPipe {
 public:
  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    // Filled without waiting, then blocking again: the launcher shares the
    // descriptor's flags.
    const int flags = ::fcntl(write_end_, F_GETFL);
    ::fcntl(write_end_, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    while (::write(write_end_, block.data(), block.size()) > 0 || errno == EINTR) {
    }
    while (::write(write_end_, "#", 1) == 1) {
    }
    ::fcntl(write_end_, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  int write_end() const { return write_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

TEST(WineStderr, AHundredWindowsThePageOpensHoldUpNothingAndMakeTwentyLinesAndOneMore) {
  QUENWICK_STANDIN_OR_SKIP();
  struct Row {
    const char* name;
    bool nobody_reads;  // else a file, read after the end
  };
  const Row rows[] = {{"stderr a full pipe nobody reads", true}, {"stderr a file", false}};
  // A hundred windows at once would slow the shared display's window manager
  // for every other test's run.
  QUENWICK_OWN_DISPLAY_OR_SKIP(display);
  Prefix prefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageServer page;
    QUENWICK_SERVER_OR_SKIP(page, kAdPage);
    Folder folder;
    folder.AddGame();
    folder.AddStandin("after_load=owned_windows\n");
    folder.WriteIni(Ini{.ad_url = page.Url(),
                        .ad_load_timeout_s = "30",
                        // Long enough for Wine to show and close a hundred
                        // windows on a busy machine.
                        .ad_display_s = "15",
                        .caption = "Tavro Racing",
                        .close_opens_game = "1"});
    FullPipe pipe;
    ASSERT_GE(pipe.write_end(), 0);
    RunOptions options;
    if (row.nobody_reads) options.stderr_fd = pipe.write_end();
    LauncherRun run(prefix, folder, options);
    const auto requests = page.WaitForRequests(1, kExitDeadline);
    ASSERT_EQ(requests.size(), 1u) << run.Output() << folder.StandinLog();
    // Every one closed while the page is up, the launcher answering meanwhile.
    EXPECT_TRUE(WaitForLog(folder, "owned windows closed: 100", kExitDeadline))
        << folder.StandinLog();
    const auto games = FinishAdRun(run, prefix, folder, 1, OwnedWindow);
    ASSERT_EQ(games.size(), 1u) << run.Output() << folder.StandinLog();
    EXPECT_GE(games[0].at, requests[0] + 15s);
    EXPECT_LT(games[0].at, requests[0] + 15s + kLate) << "the game came late";
    EXPECT_NE(folder.StandinLog().find("owned windows shown: 100"), std::string::npos)
        << folder.StandinLog();
    if (row.nobody_reads) continue;
    // Nothing lost at the end, and no more than the cap.
    const std::string output = run.Output();
    EXPECT_EQ(CountLines(output, kClosedLine), 20u) << output;
    EXPECT_EQ(CountLines(output, kOverLine), 1u) << output;
    EXPECT_GT(output.find(kOverLine), output.rfind(kClosedLine)) << output;
  }
}

}  // namespace
}  // namespace quenwick::wine
