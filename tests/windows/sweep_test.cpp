// The sweep against a window of another process: this test binary started
// again, showing one window until it is closed (DISABLED_SweepHelper).

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/windows/win_dialog_sweep.h"

namespace quenwick {
namespace {

using namespace std::chrono_literals;

// Run only in the child that SweptWindow starts: a visible window that nobody
// owns, until it is closed (at most a minute).
TEST(DISABLED_SweepHelper, ShowsAWindowUntilItIsClosed) {
  HWND window = CreateWindowExW(0, L"STATIC", L"Sweep helper", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                                40, 200, 120, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (IsWindow(window) && std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

// The helper above in a process of its own; its handle, or null.
PROCESS_INFORMATION StartHelper() {
  wchar_t self[MAX_PATH];
  const std::wstring exe(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring command = L"\"" + exe +
                         L"\" --gtest_also_run_disabled_tests "
                         L"--gtest_filter=DISABLED_SweepHelper.ShowsAWindowUntilItIsClosed";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
  }
  return info;
}

// Handles this thread's messages (the sweep's hook and timer) and sweeps,
// until `done` or the limit.
bool SweepUntil(host::DialogSweep& sweep, const std::function<bool()>& done,
                std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    sweep.Sweep();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// A dialog box of ours, owned by `owner`, made but not shown: what a message
// box is between disabling its owner and showing itself.
HWND HiddenDialog(HWND owner) {
  struct alignas(4) Template {
    DLGTEMPLATE head;
    WORD menu, window_class, title;
  } t{};
  t.head.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
  t.head.cx = 100;
  t.head.cy = 40;
  return CreateDialogIndirectParamW(
      GetModuleHandleW(nullptr), &t.head, owner,
      [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR { return message == WM_INITDIALOG; }, 0);
}

// A window of the runtime's owned by nobody goes; once it has, the sweep may
// enable the launcher's window again when nothing it owns is left, but never
// while a dialog of its own that it owns exists, shown or not yet.
TEST(WinDialogSweep, ClosesTheRuntimesUnownedWindowAndNeverEnablesTheWindowUnderOurDialog) {
  HWND window = CreateWindowExW(0, L"STATIC", L"sweep owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                0, 320, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  PROCESS_INFORMATION helper = StartHelper();
  ASSERT_NE(helper.hProcess, nullptr) << "error " << GetLastError();
  const DWORD runtime = helper.dwProcessId;
  std::vector<std::string> closed;
  {
    host::DialogSweep sweep(
        window, [&] { return runtime; }, [&](const std::string& what) { closed.push_back(what); });
    EXPECT_TRUE(SweepUntil(sweep, [&] {
      return WaitForSingleObject(helper.hProcess, 0) == WAIT_OBJECT_0;
    })) << "the runtime's window was never closed";
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0].find("Sweep helper"), std::string::npos) << closed[0];

    // The error report's moment: the window disabled, the box not yet shown.
    EnableWindow(window, FALSE);
    HWND report = HiddenDialog(window);
    ASSERT_NE(report, nullptr);
    for (int i = 0; i < 5; ++i) sweep.Sweep();
    EXPECT_FALSE(IsWindowEnabled(window)) << "enabled under the report";
    // Gone without enabling its owner (as a dialog killed with its process):
    // the window takes clicks again.
    DestroyWindow(report);
    sweep.Sweep();
    EXPECT_TRUE(IsWindowEnabled(window));
  }
  if (WaitForSingleObject(helper.hProcess, 0) != WAIT_OBJECT_0)
    TerminateProcess(helper.hProcess, 1);
  CloseHandle(helper.hProcess);
  DestroyWindow(window);
}

}  // namespace
}  // namespace quenwick
