// The stand-in's "browser process": started by the stand-in WebView2Loader.dll
// for each environment, it holds the user data folder's lockfile open (as the
// real browser does, so the folder cannot be removed while it runs) and waits.
// It tells the stand-in "<base>-ready" once it holds the lockfile, and
// ends when the stand-in signals "<base>-close", unless "<base>-hang" came
// first: then only TerminateProcess ends it. It never ends by itself, not even
// when the process that started it is gone.
//
// Usage: standin-browser.exe <event base name> <EBWebView folder> [<window>]
// With <window> (a window of the host's UI thread, script: end_asks_ui), the
// end waits for that thread's answer to a sent message first, as a browser
// whose window was the host's child may.
//
// Started as "standin-browser.exe --helper <browser pid> <ms> <EBWebView
// folder>" it is one of the runtime's helper processes instead: it holds
// "helper-lock" in the folder open without sharing, waits for the browser
// process to end, and ends <ms> later.
//
// Started as "standin-browser.exe --dialog file|color <owner hwnd> <browser
// pid>" it opens the system's dialog of that kind owned by the host's window,
// as the runtime's browser process does for a page's file input or colour
// picker, and ends when the dialog does, or with the browser process. With
// "windows" for the kind it shows many plain windows owned by the host's
// instead (standin_owned_windows.h).

#include <windows.h>
// windows.h first: the others build on it.
#include <commdlg.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

#include "tests/webview2_standin/standin_owned_windows.h"

namespace {

void Log(const std::string& line) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"webview2-standin.log";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

int Helper(DWORD browser_pid, DWORD linger_ms, const std::wstring& profile) {
  HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid);
  HANDLE lock = CreateFileW((profile + L"\\helper-lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) Log("runtime helper: cannot hold helper-lock");
  if (browser) {
    WaitForSingleObject(browser, INFINITE);
    CloseHandle(browser);
  }
  Log("runtime helper outlives the browser process by " + std::to_string(linger_ms) + " ms");
  Sleep(linger_ms);
  Log("runtime helper ends");
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  return 0;
}

// The dialog's thread is the process's first; the browser process's end
// ends it, as the runtime's dialogs end with their process.
DWORD WINAPI EndWithBrowser(void* browser) {
  WaitForSingleObject(static_cast<HANDLE>(browser), INFINITE);
  Log("dialog process ends with the browser process");
  ExitProcess(4);
}

int Dialog(const std::wstring& kind, HWND owner, DWORD browser_pid) {
  if (HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid)) {
    CreateThread(nullptr, 0, EndWithBrowser, browser, 0, nullptr);
  }
  const std::string pid = std::to_string(GetCurrentProcessId());
  // script: owned_windows.
  if (kind == L"windows") return quenwick::standin::ShowOwnedWindows(owner, Log);
  BOOL chosen = FALSE;
  if (kind == L"file") {
    wchar_t path[MAX_PATH] = L"";
    OPENFILENAMEW open{};
    open.lStructSize = sizeof open;
    open.hwndOwner = owner;
    open.lpstrFile = path;
    open.nMaxFile = MAX_PATH;
    open.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
    Log("dialog file opens pid=" + pid);
    chosen = GetOpenFileNameW(&open);
  } else if (kind == L"color") {
    COLORREF custom[16] = {};
    CHOOSECOLORW choose{};
    choose.lStructSize = sizeof choose;
    choose.hwndOwner = owner;
    choose.lpCustColors = custom;
    choose.Flags = CC_FULLOPEN;
    Log("dialog color opens pid=" + pid);
    chosen = ChooseColorW(&choose);
  } else {
    Log("dialog: unknown kind");
    return 2;
  }
  const std::string kind_name = kind == L"file" ? "file" : "color";
  if (chosen) {
    Log("DIALOG " + std::string(kind == L"file" ? "FILE" : "COLOR") + " CHOSEN");
  } else {
    Log("dialog " + kind_name + " ended: cancelled (error " +
        std::to_string(CommDlgExtendedError()) + ")");
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 5 && std::wstring(argv[1]) == L"--helper") {
    return Helper(wcstoul(argv[2], nullptr, 10), wcstoul(argv[3], nullptr, 10), argv[4]);
  }
  if (argv && argc == 5 && std::wstring(argv[1]) == L"--dialog") {
    return Dialog(argv[2],
                  reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(argv[3], nullptr, 10))),
                  wcstoul(argv[4], nullptr, 10));
  }
  if (!argv || (argc != 3 && argc != 4)) return 2;
  const std::wstring base = argv[1];
  const std::wstring profile = argv[2];
  const HWND ask =
      argc == 4
          ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(_wcstoui64(argv[3], nullptr, 10)))
          : nullptr;
  HANDLE events[2] = {OpenEventW(SYNCHRONIZE, FALSE, (base + L"-close").c_str()),
                      OpenEventW(SYNCHRONIZE, FALSE, (base + L"-hang").c_str())};
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (base + L"-ready").c_str());
  if (!events[0] || !events[1] || !ready) {
    Log("browser process: no events to wait on");
    return 3;
  }
  // No sharing: the folder stays until this process ends.
  HANDLE lock = CreateFileW((profile + L"\\lockfile").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) Log("browser process: cannot hold the lockfile");
  // The environment is ready from here on.
  SetEvent(ready);
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    for (;;) Sleep(INFINITE);
  }
  if (ask != nullptr) {
    Log("browser process asks the UI thread before it ends");
    DWORD_PTR answer = 0;
    // No time limit of its own: only the host's answer, or its TerminateProcess, ends this.
    SendMessageTimeoutW(ask, WM_NULL, 0, 0, SMTO_BLOCK, 0x7fffffff, &answer);
    Log("browser process got the UI thread's answer");
  }
  Log("browser process ends");
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  return 0;
}
