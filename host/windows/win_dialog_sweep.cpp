#include "host/windows/win_dialog_sweep.h"

#include <utility>

#include "host/windows/win_text.h"

namespace quenwick::host {
namespace {

// How often every top-level window is looked at. The system's events tell of
// a new window at once where they come; Wine 8 raised none for a common
// dialog owned from another process, and this look found it within a sweep.
constexpr UINT kSweepMs = 150;
// How long a window gets to go after each way of asking it to.
constexpr ULONGLONG kRetryMs = 400;

// The one sweep of this thread: the hook's and the timer's calls carry no
// pointer of ours.
thread_local DialogSweep* g_sweep = nullptr;

std::string Describe(HWND window) {
  wchar_t name[256] = L"";
  wchar_t title[256] = L"";
  GetClassNameW(window, name, 256);
  GetWindowTextW(window, title, 256);
  // Appended piece by piece: GCC 12 warns wrongly of overlap on a short
  // literal plus a string (GCC bug 105329).
  std::string text(1, '"');
  text.append(Narrow(name)).append("\" \"").append(Narrow(title)).push_back('"');
  return text;
}

bool IsDialog(HWND window) {
  wchar_t name[16] = L"";
  return GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770";
}

}  // namespace

DialogSweep::DialogSweep(HWND window, std::function<void(const std::string&)> closed)
    : window_(window), closed_(std::move(closed)) {
  g_sweep = this;
  // Out of context: the calls come to this thread through its message loop,
  // from every process of the desktop (the runtime's dialogs live in its
  // own), with no DLL of ours loaded into any of them. Ours are skipped.
  constexpr DWORD kFlags = WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS;
  dialog_hook_ = SetWinEventHook(EVENT_SYSTEM_DIALOGSTART, EVENT_SYSTEM_DIALOGSTART, nullptr,
                                 &DialogSweep::OnEvent, 0, 0, kFlags);
  show_hook_ = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, &DialogSweep::OnEvent,
                               0, 0, kFlags);
  timer_ = SetTimer(nullptr, 0, kSweepMs, &DialogSweep::OnTimer);
  Sweep();
}

DialogSweep::~DialogSweep() {
  if (dialog_hook_ != nullptr) UnhookWinEvent(dialog_hook_);
  if (show_hook_ != nullptr) UnhookWinEvent(show_hook_);
  if (timer_ != 0) KillTimer(nullptr, timer_);
  if (g_sweep == this) g_sweep = nullptr;
}

void CALLBACK DialogSweep::OnEvent(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child,
                                   DWORD, DWORD) noexcept {
  // A window itself, not a part of one.
  if (g_sweep == nullptr || window == nullptr || object != OBJID_WINDOW || child != CHILDID_SELF) {
    return;
  }
  try {
    g_sweep->Consider(window);
  } catch (...) {
    // The sweep finds it.
  }
}

void CALLBACK DialogSweep::OnTimer(HWND, UINT, UINT_PTR, DWORD) noexcept {
  if (g_sweep == nullptr) return;
  try {
    g_sweep->Sweep();
  } catch (...) {
    // Nothing may unwind into DispatchMessage; the next sweep tries again.
  }
}

BOOL CALLBACK DialogSweep::OnTopLevel(HWND window, LPARAM self) noexcept {
  try {
    reinterpret_cast<DialogSweep*>(self)->Consider(window);
  } catch (...) {
  }
  return TRUE;
}

void DialogSweep::Sweep() {
  ++round_;
  EnumWindows(&DialogSweep::OnTopLevel, reinterpret_cast<LPARAM>(this));
  // Gone, or hidden: nothing more to do for it.
  for (auto it = closing_.begin(); it != closing_.end();) {
    it = it->second.round == round_ ? std::next(it) : closing_.erase(it);
  }
  EnableOwnerWhenAlone();
}

bool DialogSweep::Foreign(HWND window) const {
  if (window == window_ || !IsWindow(window) || !IsWindowVisible(window)) return false;
  // Top-level: its parent is the desktop (a child window, or a message-only
  // one, has another).
  if (GetAncestor(window, GA_PARENT) != GetDesktopWindow()) return false;
  if (GetAncestor(window, GA_ROOTOWNER) != window_) return false;
  // The launcher's own windows (its error report; the system's windows in
  // its process, such as the input method's) are its own. Nothing the page
  // does runs in this process: the runtime's browser process shows them.
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid != 0 && pid != GetCurrentProcessId();
}

void DialogSweep::Consider(HWND window) {
  if (!Foreign(window)) return;
  Closing& closing = closing_[window];
  closing.round = round_;
  Act(window, closing);
}

// WM_CLOSE first, which a dialog box takes as its Cancel button (the common
// dialogs answer their caller "cancelled", the runtime's pickers end their
// choice); then, for a dialog that ignored it, its Cancel button's own
// command; then, for a window that still stays, the window is hidden
// without waiting on its thread. EndDialog and DestroyWindow work only in the
// window's own thread, which is in another process.
void DialogSweep::Act(HWND window, Closing& closing) {
  const ULONGLONG now = GetTickCount64();
  if (closing.step > 0 && now - closing.tried_at < kRetryMs) return;
  closing.tried_at = now;
  acted_ = true;
  switch (closing.step++) {
    case 0:
      PostMessageW(window, WM_CLOSE, 0, 0);
      if (closed_) closed_(Describe(window));
      break;
    case 1:
      if (IsDialog(window)) PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      PostMessageW(window, WM_CLOSE, 0, 0);
      break;
    default:
      ShowWindowAsync(window, SW_HIDE);
      break;
  }
}

void DialogSweep::EnableOwnerWhenAlone() {
  if (!acted_ || IsWindowEnabled(window_) || !closing_.empty()) return;
  // Anything shown that it owns, ours (the error report) included, keeps
  // the window as it is.
  struct Look {
    HWND owner;
    bool owns_shown = false;
  } look{window_};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* look = reinterpret_cast<Look*>(param);
        if (window != look->owner && IsWindowVisible(window) &&
            GetAncestor(window, GA_ROOTOWNER) == look->owner) {
          look->owns_shown = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&look));
  if (!look.owns_shown && IsWindowVisible(window_)) EnableWindow(window_, TRUE);
}

}  // namespace quenwick::host
