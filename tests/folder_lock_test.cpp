// One launcher per folder, and the WebKit builds the browser tries.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "host/posix_lock.h"
#include "host/webkit_library.h"

namespace quenwick::host {
namespace {

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenwick-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // LockFolder in a child process, which then ends as a killed launcher
  // would; as the user `uid` when given (the test must be root for that).
  FolderLock LockInChild(uid_t uid = ::geteuid()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
      ::_exit(static_cast<int>(LockFolder(dir_)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<FolderLock>(WEXITSTATUS(status));
  }
  std::string dir_;
};

TEST_F(FolderLockTest, SecondHolderOfTheFolderIsTurnedAway) {
  // Each call opens the folder afresh, as a second launcher would.
  ASSERT_EQ(LockInChild(), FolderLock::kHeld);  // released when the child ended
  ASSERT_EQ(LockFolder(dir_), FolderLock::kHeld);
  EXPECT_EQ(LockFolder(dir_), FolderLock::kTaken);
  EXPECT_EQ(LockInChild(), FolderLock::kTaken);
  // Another folder is another launcher's, even one inside the first.
  ASSERT_EQ(::mkdir((dir_ + "/other").c_str(), 0700), 0);
  EXPECT_EQ(LockFolder(dir_ + "/other"), FolderLock::kHeld);
}

TEST_F(FolderLockTest, ReadOnlyFolderLocksAndMissingOneDoesNotStopUs) {
  // Read and search rights are all it takes: the folder of a game installed
  // by root is read-only to the player.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  EXPECT_EQ(LockInChild(), FolderLock::kHeld);
  if (::geteuid() == 0) {
    EXPECT_EQ(LockInChild(65534), FolderLock::kHeld);
  }
  EXPECT_EQ(LockFolder(dir_ + "/missing"), FolderLock::kUnusable);
}

TEST(WebKitLibraries, SoupThreeBuildFirstThenSoupTwo) {
  ASSERT_EQ(kWebKitLibraries.size(), 2u);
  EXPECT_EQ(std::string_view(kWebKitLibraries[0]), "libwebkit2gtk-4.1.so.0");
  EXPECT_EQ(std::string_view(kWebKitLibraries[1]), "libwebkit2gtk-4.0.so.37");
}

}  // namespace
}  // namespace quenwick::host
