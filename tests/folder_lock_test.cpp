// One launcher per folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/linux/posix_lock.h"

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

}  // namespace
}  // namespace quenwick::host
