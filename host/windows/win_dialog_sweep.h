#pragma once
// The refusal that the page cannot reach: a dialog or window that the
// advertisement page opens anyway (the system's file, colour and print
// dialogs, the runtime's own prompts, a picture-in-picture window) lives in
// the runtime's processes, and is closed as soon as it is seen. The page's
// own controls (a select list, a date picker, a tooltip, autofill) are
// captionless popups that Windows makes owned by our window, since their
// parent is the runtime's child window inside ours: those stay. Windows of
// the launcher's own process (its error report) and of other programs are
// never touched.

#include <windows.h>

#include <functional>
#include <map>
#include <set>
#include <string>

namespace quenwick::host {

class DialogSweep {
 public:
  // Watches from now on for shown top-level windows of other processes and
  // closes each that is
  //   - owned by `window` (GW_OWNER, walked to the end, reaches it) and a
  //     dialog or a window: a caption, the dialog class #32770 or a dialog
  //     frame; or
  //   - owned by nobody, in one of the runtime's processes: the one
  //     `browser_process` names (0 while there is none) and those it
  //     started, and theirs; or owned, at the end of its chain, by such a
  //     window, and a dialog or a window.
  // `closed` hears of each one once, described by its class and title. One
  // per thread, on a thread with a message loop (the hook's calls and the
  // timer come through it).
  DialogSweep(HWND window, std::function<DWORD()> browser_process,
              std::function<void(const std::string& what)> closed);
  ~DialogSweep();
  DialogSweep(const DialogSweep&) = delete;
  DialogSweep& operator=(const DialogSweep&) = delete;

  // Looks at every top-level window now.
  void Sweep();

 private:
  struct Closing {
    int step = 0;            // what has been tried: see Act
    ULONGLONG tried_at = 0;  // GetTickCount64 at the last try
    unsigned round = 0;      // the last sweep that saw it
  };

  static void CALLBACK OnEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child,
                               DWORD, DWORD) noexcept;
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) noexcept;
  static BOOL CALLBACK OnTopLevel(HWND window, LPARAM self) noexcept;

  // True for a shown top-level window of another process that is to go (the
  // rules above).
  bool ToClose(HWND window);
  // Whether `pid` is one of the runtime's processes, as far as can be told.
  bool RuntimeProcess(DWORD pid);
  void Consider(HWND window);
  void Act(HWND window, Closing& closing);
  // A dialog killed with its process leaves its owner disabled: the
  // launcher's window takes clicks again once nothing it owns is left.
  void EnableOwnerWhenAlone();

  HWND window_;
  std::function<DWORD()> browser_process_;
  std::function<void(const std::string&)> closed_;
  HWINEVENTHOOK dialog_hook_ = nullptr;
  HWINEVENTHOOK show_hook_ = nullptr;
  UINT_PTR timer_ = 0;
  unsigned round_ = 0;
  bool acted_ = false;  // a window has been asked to go since the window was last enabled
  std::map<HWND, Closing> closing_;
  // The runtime's processes as last listed, for the browser process
  // `runtime_of_`, at `runtime_listed_at_` (GetTickCount64).
  std::set<DWORD> runtime_;
  DWORD runtime_of_ = 0;
  ULONGLONG runtime_listed_at_ = 0;
};

}  // namespace quenwick::host
