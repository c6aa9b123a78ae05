#pragma once
// The refusal that the page cannot reach: a window that the advertisement
// page opens anyway (the system's file, colour and print dialogs, the
// runtime's own pickers), all of which live in the runtime's processes and
// have the launcher's window as their root owner, is closed as soon as it is
// seen. Windows of the launcher's own process (its error report) are never
// touched.

#include <windows.h>

#include <functional>
#include <map>
#include <string>

namespace quenwick::host {

class DialogSweep {
 public:
  // Watches from now on for shown top-level windows of other processes whose
  // root owner is `window`, and closes each; `closed` hears of each one once,
  // described by its class and title. One per thread, on a thread with a
  // message loop (the hook's calls and the timer come through it).
  DialogSweep(HWND window, std::function<void(const std::string& what)> closed);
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

  // True for a shown top-level window of another process owned, at its root,
  // by ours.
  bool Foreign(HWND window) const;
  void Consider(HWND window);
  void Act(HWND window, Closing& closing);
  // A dialog killed with its process leaves its owner disabled: the
  // launcher's window takes clicks again once nothing it owns is shown.
  void EnableOwnerWhenAlone();

  HWND window_;
  std::function<void(const std::string&)> closed_;
  HWINEVENTHOOK dialog_hook_ = nullptr;
  HWINEVENTHOOK show_hook_ = nullptr;
  UINT_PTR timer_ = 0;
  unsigned round_ = 0;
  bool acted_ = false;  // a window has been asked to go
  std::map<HWND, Closing> closing_;
};

}  // namespace quenwick::host
