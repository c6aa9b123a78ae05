#pragma once
// The advertisement page on WebView2: the loader DLL beside the exe, one
// environment and one controller made on the window, and everything the page
// may not do refused. The page is untrusted content: it cannot download, open
// windows or dialogs, start other programs, or keep anything on disk.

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
    // refused): the raw bytes of its response, or nullopt without one.
    std::function<void(std::optional<std::string> bytes)> on_complete;
    // The environment or controller could not be made, or the browser's
    // process failed before the first completion. At most once.
    std::function<void(const std::string& why)> on_unavailable;
  };

  // Loads `loader_path` (a full path: never the search path) and starts
  // making the environment, with a new user data folder under the user's
  // temporary folder. Null, with `why`, when the loader cannot be loaded, has
  // no entry point, or refuses at once (no runtime installed).
  static std::unique_ptr<WebView2Browser> Start(HWND parent, const std::wstring& loader_path,
                                                Events events, std::string& why);
  ~WebView2Browser();
  WebView2Browser(const WebView2Browser&) = delete;
  WebView2Browser& operator=(const WebView2Browser&) = delete;

  // Loads `url` unchanged; before the controller exists, as soon as it does.
  void Navigate(const std::wstring& url);
  // The pane: 1 x 1 at the top-left corner, or the whole client area.
  void SetFillsParent(bool fills);
  // The parent's client area changed size.
  void ParentResized();
  // Ends the browser for good: closes the controller, ends the browser's
  // processes (at most about a second), removes the user data folder.
  void Shutdown() noexcept;

  // The user data folders of runs that were killed: removed unless a
  // running launcher still holds its own.
  static void RemoveLeftoverFolders();

 private:
  WebView2Browser() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenwick::host
