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
//
// Started as "standin-browser.exe --window <shape> <owner hwnd> <browser pid>"
// it shows one window of that shape (ShowShape), as the runtime's processes
// show them, and ends when that window is gone, or with the browser process.
//
// Started as "standin-browser.exe --focus-child <parent hwnd> <ms> <browser
// pid>" it makes a child window of the host's window that takes the keyboard
// focus and then does not answer for <ms> (script: focus_hang_ms), and ends
// with the browser process.

#include <windows.h>
// windows.h first: the others build on it.
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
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

// --- windows of the runtime's shapes (--window) ---

struct Shown {
  std::string shape;
  HWND window = nullptr;
  bool visible = true;
};
Shown g_shown;

DWORD ParentOf(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

DWORD WINAPI WindowEndsWithBrowser(void* browser) {
  WaitForSingleObject(static_cast<HANDLE>(browser), INFINITE);
  const bool shown = IsWindow(g_shown.window) && IsWindowVisible(g_shown.window);
  Log("window " + g_shown.shape + " ends with the browser process" +
      (shown ? ", still shown" : ""));
  ExitProcess(4);
}

LRESULT CALLBACK ShapeProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE && window == g_shown.window) {
    Log("window " + g_shown.shape + " asked to close");
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

INT_PTR CALLBACK ShapeDialogProc(HWND window, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL)) {
    Log("window " + g_shown.shape + " asked to close");
    DestroyWindow(window);
    return TRUE;
  }
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

// A modeless dialog box of the dialog class (#32770), from a template in memory.
HWND MakeDialog(HWND owner) {
  struct alignas(4) Template {
    DLGTEMPLATE head;
    WORD menu, window_class, title[16];
  } t{};
  t.head.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
  t.head.cx = 160;
  t.head.cy = 60;
  const wchar_t title[] = L"Stand-in dialog";
  for (int i = 0; i < 16; ++i) t.title[i] = title[i];
  return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &t.head, owner, ShapeDialogProc, 0);
}

// The shapes the runtime's windows come in, as far as the sweep tells them:
//   owned_dialog   a dialog box (#32770) owned by the host's window;
//   owned_window   a window with a caption owned by the host's window, made
//                  without WS_POPUP (so GetParent does not name its owner);
//   owned_popup    a captionless popup whose parent is a child window of the
//                  host's window made by this process, as a select list or
//                  picker of the runtime: Windows makes its owner the host's
//                  top-level window;
//   owned_tooltip  a tooltip control made the same way;
//   unowned_window a captionless window owned by nobody, as a
//                  picture-in-picture window;
//   other_window   a window with a caption owned by nobody (the stand-in
//                  starts this one outside the runtime's processes).
HWND ShowShape(const std::string& shape, HWND owner) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = ShapeProc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = L"StandinShape";
  RegisterClassW(&cls);
  if (shape == "owned_dialog") return MakeDialog(owner);
  if (shape == "owned_window") {
    return CreateWindowExW(0, cls.lpszClassName, L"Stand-in owned window",
                           WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 240, 160, owner, nullptr,
                           instance, nullptr);
  }
  if (shape == "unowned_window") {
    return CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"Stand-in picture-in-picture",
                           WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 80, 80, 240, 140, nullptr,
                           nullptr, instance, nullptr);
  }
  if (shape == "other_window") {
    return CreateWindowExW(0, cls.lpszClassName, L"Another program's window",
                           WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 240, 160, nullptr, nullptr,
                           instance, nullptr);
  }
  if (shape != "owned_popup" && shape != "owned_tooltip") return nullptr;
  // The runtime's window inside the host's: a child of another process's window.
  const HWND view = CreateWindowExW(0, cls.lpszClassName, L"Stand-in view", WS_CHILD | WS_VISIBLE,
                                    0, 0, 60, 40, owner, nullptr, instance, nullptr);
  if (view == nullptr) return nullptr;
  RECT at{};
  GetWindowRect(view, &at);
  if (shape == "owned_popup") {
    return CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, cls.lpszClassName,
                           L"Stand-in popup", WS_POPUP | WS_BORDER | WS_VISIBLE, at.left + 10,
                           at.top + 30, 120, 90, view, nullptr, instance, nullptr);
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  const HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, L"Stand-in tooltip",
                                   WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, at.left + 10,
                                   at.top + 30, 120, 24, view, nullptr, instance, nullptr);
  if (tip != nullptr) {
    SetWindowPos(tip, HWND_TOPMOST, at.left + 10, at.top + 30, 120, 24,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  return tip;
}

int Window(const std::string& shape, HWND owner, DWORD browser_pid) {
  g_shown.shape = shape;
  if (HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid)) {
    CreateThread(nullptr, 0, WindowEndsWithBrowser, browser, 0, nullptr);
  }
  g_shown.window = ShowShape(shape, owner);
  if (g_shown.window == nullptr) {
    Log("window " + shape + " could not be made (error " + std::to_string(GetLastError()) + ")");
    return 2;
  }
  char what[200];
  std::snprintf(what, sizeof what, "window %s opens pid=%lu parent=%lu owner=%p GetParent=%p",
                shape.c_str(), GetCurrentProcessId(), ParentOf(GetCurrentProcessId()),
                static_cast<void*>(GetWindow(g_shown.window, GW_OWNER)),
                static_cast<void*>(GetParent(g_shown.window)));
  Log(what);
  const ULONGLONG shown_at = GetTickCount64();
  const auto after = [shown_at] {
    return " after " + std::to_string(GetTickCount64() - shown_at) + " ms";
  };
  // Told as it goes: asked to close (above), hidden, gone.
  SetTimer(nullptr, 0, 50, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
      if (!IsWindow(g_shown.window)) {
        Log("window " + shape + " gone" + after());
        return 0;
      }
      const bool visible = IsWindowVisible(g_shown.window) != FALSE;
      if (visible != g_shown.visible) {
        g_shown.visible = visible;
        Log("window " + shape + (visible ? " shown again" : " hidden") + after());
      }
      continue;
    }
    if (IsDialogMessageW(g_shown.window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

LRESULT CALLBACK FocusChildProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI FocusChildEndsWithBrowser(void* browser) {
  WaitForSingleObject(static_cast<HANDLE>(browser), INFINITE);
  Log("focus child ends with the browser process");
  ExitProcess(0);
}

// A child window of `parent` (the host's window, in another process), as the
// runtime's content window is: it takes the keyboard focus, then its thread
// stops answering messages for `hang_ms`, then answers again, and the
// process ends with the browser process.
int FocusChild(HWND parent, DWORD hang_ms, DWORD browser_pid) {
  if (HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid)) {
    CreateThread(nullptr, 0, FocusChildEndsWithBrowser, browser, 0, nullptr);
  }
  const std::string pid = std::to_string(GetCurrentProcessId());
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &FocusChildProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"QuenwickStandinFocusChild";
  RegisterClassExW(&cls);
  HWND child = CreateWindowExW(0, cls.lpszClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                               0, 0, 48, 48, parent, nullptr, cls.hInstance, nullptr);
  if (child == nullptr) {
    Log("focus child: no window (error " + std::to_string(GetLastError()) + ")");
    return 2;
  }
  SetWindowPos(child, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Windows shares one input state between the threads of a parent and its
  // child window; this makes it so where the system does not (Wine).
  AttachThreadInput(GetCurrentThreadId(), GetWindowThreadProcessId(parent, nullptr), TRUE);
  SetFocus(child);
  Log(GetFocus() == child ? "focus child has the focus pid=" + pid
                          : "focus child: no focus pid=" + pid);
  Log("focus child stops answering for " + std::to_string(hang_ms) + " ms");
  Sleep(hang_ms);
  Log("focus child answers again");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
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
  if (argv && argc == 5 && std::wstring(argv[1]) == L"--window") {
    std::string shape;
    for (const wchar_t* c = argv[2]; *c != 0; ++c) shape.push_back(static_cast<char>(*c));
    return Window(shape,
                  reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(argv[3], nullptr, 10))),
                  wcstoul(argv[4], nullptr, 10));
  }
  if (argv && argc == 5 && std::wstring(argv[1]) == L"--focus-child") {
    return FocusChild(reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(argv[2], nullptr, 10))),
                      wcstoul(argv[3], nullptr, 10), wcstoul(argv[4], nullptr, 10));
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
