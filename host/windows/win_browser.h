#pragma once
// The advertisement page on WebView2: the loader DLL beside the exe, one
// environment and one InPrivate controller made on the window, and everything
// the page may not do refused. The page is untrusted content: it cannot
// download, open windows or dialogs, start other programs, or keep anything on
// disk.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenwick::host {

class WebView2Browser {
 public:
  struct Events {
    // A main-document navigation ended (failed ones too, not those we
    // refused): the raw bytes of its response, or nullopt without them yet.
    // Bytes that come after it was raised are raised again as one more.
    // Raised from inside WebView2's event handlers: whoever acts on it (the
    // game, a report, an event loop) must do so after the handler returned.
    std::function<void(std::optional<std::string> bytes)> on_complete;
    // The environment or controller could not be made, the browser's process
    // failed, or the browser refused the address of Navigate (a redirect
    // too), before the first completion. At most once; raised as on_complete.
    std::function<void(const std::string& why)> on_unavailable;
  };

  // Loads `loader_path` (a full path: never the search path) and starts
  // making the environment on the game's profile folder (ProfileFolder), the
  // folder `loader_path` is in being the game's.
  // Null, with `why`, when the loader cannot be loaded, has no entry point,
  // there is no folder for the profile, or the loader refuses at once (no
  // runtime installed).
  static std::unique_ptr<WebView2Browser> Start(HWND parent, const std::wstring& loader_path,
                                                Events events, std::string& why);
  ~WebView2Browser();
  WebView2Browser(const WebView2Browser&) = delete;
  WebView2Browser& operator=(const WebView2Browser&) = delete;

  // Loads `url` unchanged; before the controller exists, as soon as it does.
  // Only with `local_file` may it be a file: address, and only itself, not
  // where it redirects. False when the browser refused it at once.
  bool Navigate(const std::wstring& url, bool local_file);
  // The pane: 1 x 1 at the top-left corner, or the whole client area.
  void SetFillsParent(bool fills);
  // The parent's client area changed size.
  void ParentResized();
  // The parent window moved on the screen: the browser places its drop-downs
  // and the input method's window from where the parent is.
  void ParentMoved();
  // The parent window got the keyboard focus: the page takes it while the
  // pane is shown, so keys reach it without a click first.
  void ParentFocused();
  // Ends the browser for good: closes and releases the controller and the
  // environment, after which the runtime ends its processes; waits at most
  // about a second for BrowserProcessExited, handling this thread's messages
  // meanwhile, and ends the browser's process if it hangs. Never blocks
  // longer, and leaves no folder to remove. The caller keeps its window's
  // handlers from reaching the launcher by then.
  void Shutdown() noexcept;
  // A handle that may end the browser's process (PROCESS_TERMINATE), for a
  // thread of the caller's own; null while that process is not known. The
  // caller closes it.
  HANDLE DuplicateProcessHandle() const;

  // %LOCALAPPDATA%\Quenwick\WebView2\<hash of the game's folder, as the file
  // system names it>: one folder per user and game, the same for every run of that game (one
  // launcher per folder runs at a time), never the game's own; empty when the system has no local
  // application data folder for the user.
  static std::wstring ProfileFolder(const std::wstring& game_folder);
  // The runtime's browser process, as get_BrowserProcessId named it; 0 before
  // the view came and once the browser has ended.
  DWORD BrowserProcessId() const;

  // Earlier versions made a profile folder in %TEMP% for every run
  // (quenwick-webview2-*): removed, unless a launcher of such a version still
  // runs in it. Only once a page has loaded in this process (a navigation
  // completed with success): a run without one (no runtime, a lock-down
  // missing, a page that never loaded) goes straight on, and leaves them to
  // one that had it.
  static void RemoveEarlierTemporaryFolders();

 private:
  WebView2Browser() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenwick::host
