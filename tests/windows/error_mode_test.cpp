// The launcher's thread and the system's critical-error box: only the thread
// that asks fails such errors itself; the process's error mode, which the
// game inherits, stays as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "host/windows/win_files.h"

namespace quenwick {
namespace {

TEST(WinErrorMode, OnlyTheCallingThreadFailsCriticalErrors) {
  // The process as a game manager may start it, showing the system's boxes
  // (the test's runner may have started it failing them).
  const UINT runner_mode = SetErrorMode(0);
  DWORD thread_after = 0;
  UINT process_after = 0;
  // A thread of its own: the test's thread keeps its mode.
  std::thread([&] {
    host::FailCriticalErrorsOnThisThread();
    thread_after = GetThreadErrorMode();
    process_after = GetErrorMode();
  }).join();
  const UINT process_at_end = GetErrorMode();
  SetErrorMode(runner_mode);
  EXPECT_NE(thread_after & SEM_FAILCRITICALERRORS, 0u);
  EXPECT_EQ(process_after, 0u) << "the process's mode, which the game inherits, changed";
  EXPECT_EQ(process_at_end, 0u);
}

}  // namespace
}  // namespace quenwick
