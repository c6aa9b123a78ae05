#include "host/windows/win_dialog_sweep.h"

#include <tlhelp32.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "host/windows/win_text.h"

namespace quenwick::host {
namespace {

// How often every top-level window is looked at. The system's events tell of
// a new window at once where they come; Wine 8 raised none for a common
// dialog owned from another process, and this look found it within a sweep.
constexpr UINT kSweepMs = 150;
// How long a window gets to go after each way of asking it to.
constexpr ULONGLONG kRetryMs = 400;
// How long a list of the runtime's processes is taken as it was.
constexpr ULONGLONG kRuntimeListMs = 100;
// Owner chains longer than this are taken as no chain: Windows refuses a
// loop, but the chain may change as it is walked.
constexpr int kChainLimit = 64;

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

// A dialog or a window, not a control: a caption, the dialog class, or a
// dialog frame. The page's own popups (select lists, pickers, tooltips,
// autofill) have none of these.
bool DialogOrWindow(HWND window) {
  if (IsDialog(window)) return true;
  const auto style = GetWindowLongPtrW(window, GWL_STYLE);
  const auto extended = GetWindowLongPtrW(window, GWL_EXSTYLE);
  const bool caption = (style & WS_CAPTION) == WS_CAPTION;
  const bool dialog_frame = (style & WS_DLGFRAME) != 0 || (extended & WS_EX_DLGMODALFRAME) != 0;
  return caption || dialog_frame;
}

// Where `window`'s owner chain goes: GetWindow(GW_OWNER) to the end, which
// is what "owned" means for every kind of window. GetAncestor(GA_ROOTOWNER)
// follows GetParent, which names the owner of a WS_POPUP window only, and so
// would miss an owned window without that style.
struct Owners {
  bool owned = false;    // it has an owner
  bool reaches = false;  // `ours` is on the chain
  HWND last = nullptr;   // the chain's end: an owner nobody owns
};

Owners OwnerChain(HWND window, HWND ours) {
  Owners chain;
  HWND at = window;
  for (int i = 0; i < kChainLimit; ++i) {
    const HWND owner = GetWindow(at, GW_OWNER);
    if (owner == nullptr) return chain;
    chain.owned = true;
    chain.last = owner;
    if (owner == ours) {
      chain.reaches = true;
      return chain;
    }
    at = owner;
  }
  chain.last = nullptr;  // no end found
  return chain;
}

DWORD ProcessOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

// When the process was created; 0 when that cannot be read.
std::uint64_t CreatedAt(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
  CloseHandle(process);
  if (!known) return 0;
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The browser process and the processes it started, and theirs (the
// renderers, the GPU and utility processes), from one snapshot. A process
// names its parent by number only, which may since have gone to another: a
// child counts only when it was created after its parent, and one whose
// times cannot be read does not count.
std::set<DWORD> RuntimeProcesses(DWORD browser) {
  std::set<DWORD> found{browser};
  const std::uint64_t browser_created = CreatedAt(browser);
  if (browser_created == 0) return found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  std::multimap<DWORD, DWORD> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != 0 && entry.th32ProcessID != entry.th32ParentProcessID) {
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  std::vector<std::pair<DWORD, std::uint64_t>> parents{{browser, browser_created}};
  while (!parents.empty()) {
    const auto [parent, parent_created] = parents.back();
    parents.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const DWORD child = it->second;
      if (found.count(child) != 0) continue;
      const std::uint64_t created = CreatedAt(child);
      if (created == 0 || created < parent_created) continue;
      found.insert(child);
      parents.emplace_back(child, created);
    }
  }
  return found;
}

}  // namespace

DialogSweep::DialogSweep(HWND window, std::function<DWORD()> browser_process,
                         std::function<void(const std::string&)> closed)
    : window_(window), browser_process_(std::move(browser_process)), closed_(std::move(closed)) {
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

bool DialogSweep::ToClose(HWND window) {
  if (window == window_ || !IsWindow(window) || !IsWindowVisible(window)) return false;
  // Top-level: its parent is the desktop (a child window, or a message-only
  // one, has another).
  if (GetAncestor(window, GA_PARENT) != GetDesktopWindow()) return false;
  // The launcher's own windows (its error report; the system's windows in
  // its process, such as the input method's) are its own. Nothing the page
  // does runs in this process: the runtime's processes show them.
  const DWORD pid = ProcessOf(window);
  if (pid == 0 || pid == GetCurrentProcessId()) return false;
  const Owners chain = OwnerChain(window, window_);
  if (chain.reaches) return DialogOrWindow(window);
  // Owned by nobody: a window of the runtime's own (picture-in-picture, a
  // document's window), or another program's, which stays.
  if (!chain.owned) return RuntimeProcess(pid);
  // Owned by such a window of the runtime's (a dialog that a
  // picture-in-picture window opened): as a dialog of ours.
  return chain.last != nullptr && RuntimeProcess(ProcessOf(chain.last)) && DialogOrWindow(window);
}

bool DialogSweep::RuntimeProcess(DWORD pid) {
  const DWORD browser = browser_process_ ? browser_process_() : 0;
  if (browser == 0 || pid == 0) return false;
  if (pid == browser) return true;
  const ULONGLONG now = GetTickCount64();
  if (browser != runtime_of_ || now - runtime_listed_at_ >= kRuntimeListMs) {
    runtime_ = RuntimeProcesses(browser);
    runtime_of_ = browser;
    runtime_listed_at_ = now;
  }
  return runtime_.count(pid) != 0;
}

void DialogSweep::Consider(HWND window) {
  if (!ToClose(window)) return;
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
  // Anything shown that it owns keeps the window as it is, and so does a
  // dialog of ours that it owns, shown or not yet: the error report disables
  // its owner before it shows itself, and a sweep may come in between.
  struct Look {
    HWND owner;
    bool keep = false;
  } look{window_};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* look = reinterpret_cast<Look*>(param);
        if (window == look->owner || !OwnerChain(window, look->owner).reaches) return TRUE;
        const bool ours = ProcessOf(window) == GetCurrentProcessId() && IsDialog(window);
        if (ours || IsWindowVisible(window)) {
          look->keep = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&look));
  if (look.keep || !IsWindowVisible(window_)) return;
  EnableWindow(window_, TRUE);
  acted_ = false;
}

}  // namespace quenwick::host
