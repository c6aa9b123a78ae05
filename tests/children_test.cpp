#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/posix_children.h"

extern char** environ;

namespace quenwick::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this test, each killed and reaped at the end.
class Children {
 public:
  Children() {
    std::string pattern = (fs::temp_directory_path() / "quenwick-children-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Children() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts `program` under the name `name` (the process name the kernel
  // shows is the file's name), in our session or in one of its own.
  pid_t Start(const fs::path& program, const std::string& name, bool own_session,
              const std::vector<std::string>& args) {
    const fs::path copy = dir_ / std::to_string(pids_.size()) / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    std::vector<std::string> argv = {copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, argv[0].c_str(), nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << name;
    if (error == 0) pids_.push_back(pid);
    return pid;
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::vector<pid_t> pids_;
};

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
  }
  return found;
}

// At the end only the browser's helpers go: our children in our session under
// a helper's name, with whatever they started. The game (a session of its
// own) and anything else we started stay, whatever their names.
TEST(BrowserProcesses, OnlyHelpersInOurSessionAndWhatTheyStarted) {
  Children children;
  ASSERT_FALSE(children.dir().empty());
  const pid_t web = children.Start("/bin/sleep", "WebKitWebProcess", false, {"30"});
  // A helper with a child of its own, as a sandboxed one has.
  const pid_t network =
      children.Start("/bin/sh", "WebKitNetworkProcess", false, {"-c", "/bin/sleep 30 & wait"});
  const pid_t sandbox = children.Start("/bin/sleep", "bwrap", false, {"30"});
  children.Start("/bin/sleep", "game", false, {"30"});
  children.Start("/bin/sleep", "WebKitWebProcess", true, {"30"});  // a game of that name

  std::vector<pid_t> below_network;
  for (int i = 0; i < 250 && below_network.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    below_network = ChildrenOf(network);
  }
  ASSERT_EQ(below_network.size(), 1u);

  std::vector<pid_t> expected = {web, network, sandbox, below_network.front()};
  std::vector<pid_t> found = BrowserProcesses(::getpid());
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  ::kill(below_network.front(), SIGKILL);  // not ours to reap: the shell's
}

}  // namespace
}  // namespace quenwick::host
