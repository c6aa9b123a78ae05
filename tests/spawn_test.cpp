// Starting the game, by both ways the launcher may be built with: posix_spawn
// (glibc 2.34 and newer) and fork with execve (older glibc). The child gets
// the same start either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/posix_spawn.h"

namespace quenwick::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SpawnFunction = pid_t (*)(const std::string&, char* const[]);

struct Way {
  const char* name;
  SpawnFunction spawn;
};

const Way kWays[] = {{"SpawnDetached", &SpawnDetached},
                     {"SpawnDetachedByFork", &detail::SpawnDetachedByFork}};

class SpawnTest : public ::testing::Test {
 protected:
  SpawnTest() {
    char pattern[] = "/tmp/quenwick-spawn-XXXXXX";
    dir_ = mkdtemp(pattern);
    previous_ = fs::current_path();
  }
  ~SpawnTest() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }

  // Reports $0, its folder, one variable, its shell's blocked and ignored
  // signals, its session and pid, and the descriptors a child of it gets.
  void WriteReporter(const fs::path& path) {
    WriteFile(path,
              "#!/bin/sh\n"
              "exec >\"$SPAWN_REPORT.part\"\n"
              "printf '%s\\n' \"$0\"\n"
              "pwd\n"
              "printf '%s\\n' \"$SPAWN_MARK\"\n"
              "grep '^SigBlk:' /proc/$$/status | cut -f2\n"
              "grep '^SigIgn:' /proc/$$/status | cut -f2\n"
              "cut -d' ' -f6 /proc/$$/stat\n"
              "echo $$\n"
              "ls /proc/self/fd | tr '\\n' ' '\n"
              "echo\n"
              "mv \"$SPAWN_REPORT.part\" \"$SPAWN_REPORT\"\n",
              0755);
  }

  static std::vector<std::string> AwaitReport(const fs::path& report) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> lines;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  fs::path previous_;
};

TEST_F(SpawnTest, TheGameStartsCleanInASessionOfItsOwn) {
  const fs::path game = dir_ / "game.sh";
  WriteReporter(game);
  fs::current_path(dir_);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const fs::path report = dir_ / (std::string(way.name) + ".report");
    const std::string report_variable = "SPAWN_REPORT=" + report.string();
    char mark[] = "SPAWN_MARK=passed on";
    char* envp[] = {const_cast<char*>(report_variable.c_str()), mark, nullptr};

    // What a GTK program may have when it starts the game: a descriptor
    // without close-on-exec, a blocked and an ignored signal.
    const int leak = dup(STDERR_FILENO);
    ASSERT_GE(leak, 3);
    sigset_t usr1;
    sigset_t previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
    struct sigaction ignore {};
    struct sigaction previous_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previous_action);

    const pid_t pid = way.spawn(game.string(), envp);

    sigaction(SIGUSR2, &previous_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    close(leak);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    const std::vector<std::string> lines = AwaitReport(report);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], game.string());  // argv[0] as given
    EXPECT_EQ(fs::path(lines[1]), fs::canonical(dir_));
    EXPECT_EQ(lines[2], "passed on");  // the environment given, nothing else
    EXPECT_EQ(lines[3], "0000000000000000") << "blocked signals";
    // glibc's posix_spawn leaves its own two signals (32 and 33) ignored;
    // no program can use them, so only the others count.
    const unsigned long long glibc_own = 3ULL << 31;
    EXPECT_EQ(std::stoull(lines[4], nullptr, 16) & ~glibc_own, 0u) << "ignored: " << lines[4];
    EXPECT_EQ(lines[5], lines[6]) << "session leader";
    EXPECT_EQ(lines[6], std::to_string(pid));
    // 0, 1 and 2, and the folder ls reads.
    EXPECT_EQ(lines[7], "0 1 2 3 ");
  }
}

TEST_F(SpawnTest, WhatCannotBeExecutedFailsWithTheReason) {
  WriteFile(dir_ / "plain", "#!/bin/sh\n", 0644);
  WriteFile(dir_ / "garbage", "not a program\n", 0755);
  fs::current_path(dir_);
  struct Row {
    std::string path;
    int error;
  };
  const std::vector<Row> rows = {
      {(dir_ / "missing").string(), ENOENT},
      {(dir_ / "plain").string(), EACCES},
      {(dir_ / "garbage").string(), ENOEXEC},
      {"sh", ENOENT},  // a bare name is a file here, never one found on PATH
  };
  char* envp[] = {nullptr};
  for (const Way& way : kWays) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(way.name) + " " + row.path);
      errno = 0;
      EXPECT_EQ(way.spawn(row.path, envp), -1);
      EXPECT_EQ(errno, row.error);
    }
  }
  // Failed children are reaped, none is left behind.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quenwick::host
