// The real binary and its stderr: a stderr that nobody reads (a game manager
// that starts the launcher and never looks at its output) holds up neither
// the game nor the end, and the toolkit's messages, which the launcher does
// not choose, are capped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

using namespace std::chrono_literals;

// The direct road takes well under this on a loaded machine; it only bounds
// "on time".
constexpr auto kLate = 8s;

// GTK says one message for each module of GTK_MODULES it cannot load.
std::string MissingModules(int count) {
  std::string modules;
  for (int i = 0; i < count; ++i) {
    if (i > 0) modules += ':';
    modules += "quenwick-missing-module-" + std::to_string(i);
  }
  return modules;
}

// A FIFO whose reading end the test holds open and never reads, full from
// the start: the launcher's first write to it would wait for ever.
class FullFifo {
 public:
  explicit FullFifo(const std::string& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    read_end_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fill = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) return;
    const std::string block(4096, '#');
    while (::write(fill, block.data(), block.size()) > 0 || errno == EINTR) {
    }
    while (::write(fill, "#", 1) == 1) {
    }
    ::close(fill);
    full_ = true;
  }
  ~FullFifo() {
    if (read_end_ >= 0) ::close(read_end_);
    ::unlink(path_.c_str());
  }
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;
  bool full() const { return read_end_ >= 0 && full_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int read_end_ = -1;
  bool full_ = false;
};

TEST(E2eStderr, AStderrNobodyReadsHoldsUpNeitherTheGameNorTheEnd) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };
  const Row rows[] = {
      {"no display: the launcher's own line",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", std::nullopt}}},
      {"the toolkit's messages", {{"GTK_MODULES", MissingModules(40)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.ad_load_timeout_s = "0", .close_opens_game = "0"});
    TempDir fifo_dir{"quenwick-e2e-fifo"};
    FullFifo fifo((fifo_dir.path() / "stderr").string());
    ASSERT_TRUE(fifo.full());
    Launcher launcher(dir, LaunchOptions{.wrapper = {"sh", "-c", "exec \"$0\" 2>" + fifo.path()},
                                         .env = row.env});
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
    // Ended soon after the game, not held by the write.
    const auto starts = dir.GameStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_LT(starts[0].at, launcher.started_at() + kLate);
  }
}

TEST(E2eStderr, TheToolkitsMessagesAreCappedAtTwentyAndOneLineSaysSo) {
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(Ini{.ad_load_timeout_s = "0", .close_opens_game = "0"});
  Launcher launcher(dir, LaunchOptions{.environment = {"GTK_MODULES=" + MissingModules(40)}});
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
  const std::string errors = launcher.Stderr();
  std::size_t messages = 0;
  for (std::size_t at = errors.find("quenwick-missing-module-"); at != std::string::npos;
       at = errors.find("quenwick-missing-module-", at + 1)) {
    ++messages;
  }
  EXPECT_EQ(messages, 20u) << errors;
  EXPECT_NE(errors.find(": more messages of the toolkit's were dropped\n"), std::string::npos)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 21) << errors;
}

}  // namespace
}  // namespace quenwick::e2e
