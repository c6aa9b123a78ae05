/*
 * Shows a set of small pop-up windows owned by a given window and blocks in a message loop until
 * all of them are gone. The window procedure and the loop share one count of open windows:
 * creation raises it, each WM_DESTROY lowers it, and the last one posts the quit message that ends
 * the loop.
 */
#include "tests/webview2_standin/standin_owned_windows.h"

namespace quenwick::standin {
namespace {

constexpr wchar_t kClass[] = L"StandinOwnedWindow";
int g_open = 0;

LRESULT CALLBACK OwnedWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY && --g_open == 0) PostQuitMessage(0);
  // WM_CLOSE: the default destroys the window.
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int ShowOwnedWindows(HWND owner, void (*log)(const std::string& line)) {
  WNDCLASSW cls{};
  cls.lpfnWndProc = &OwnedWindowProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = kClass;
  cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RegisterClassW(&cls);
  int shown = 0;
  for (int i = 0; i < kOwnedWindows; ++i) {
    const std::wstring title = L"standin owned " + std::to_wstring(i + 1);
    // Owned, not a child: a top-level pop-up, as the system's dialogs are,
    // whose root owner is the host's window.
    HWND window = CreateWindowExW(0, kClass, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                  10 + i, 10 + i, 160, 90, owner, nullptr, cls.hInstance, nullptr);
    if (window == nullptr) continue;
    ++g_open;
    ++shown;
    // Shown without activation, so the window active before stays active.
    ShowWindow(window, SW_SHOWNOACTIVATE);
  }
  log("owned windows shown: " + std::to_string(shown));
  // With no window there would be no WM_DESTROY to post the quit message, and the loop below would
  // wait forever.
  if (shown == 0) return 2;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  log("owned windows closed: " + std::to_string(shown - g_open));
  return 0;
}

}  // namespace quenwick::standin
