#pragma once
// The launcher's view of its desktop: application object, main window, timers,
// browser, files and the shell. host/linux/gtk_*.cpp implement it on GTK and WebKit;
// tests/fake_host.* implements it on a manual clock for the logic tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quenwick {

// An error raised by the toolkit. Its message is what the error report shows.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class WindowState { kNormal, kMinimized, kMaximized };

// Where the page's address came from: tavro.ini beside the launcher, which the
// publisher wrote, or the options server, which anyone on the player's network
// can answer for.
enum class PageSource { kLocal, kServer };

// What the host tells the launcher. Always called on the event-loop thread;
// anything these throw is the host's to hand to the error report.
class HostEvents {
 public:
  virtual ~HostEvents() = default;
  // After every change of the client size: inside SetClientWidth/SetClientHeight
  // when they change it, or when the user or window manager changed it.
  virtual void OnResize() = 0;
  // The user asked to close the window: close box, Alt+F4, the taskbar entry.
  virtual void OnCloseRequest() = 0;
  // The desktop session asks before log-off or shut-down; returns consent.
  // The session may still go on after it (another program refuses).
  virtual bool OnQueryEndSession() = 0;
  // The desktop session is ending for good (log-off or shut-down). The host
  // ends the process right after this returns, without waiting for the loop.
  virtual void OnSessionEnd() = 0;
  // A main-frame load finished (failed loads too). `text` is the main resource's
  // raw bytes decoded by DecodeAnsi, or nullopt when there is no main resource
  // or no data yet. Delivered in the order the loads finished, never from
  // inside the browser's own event handler. Bytes that come only after their
  // load's completion was delivered follow as one more completion with them.
  virtual void OnDocumentComplete(std::optional<std::string> text) = 0;
  // The browser has become unavailable (its web process could not start or
  // ended, or it refused the launcher's own navigation, a redirect included)
  // before any page completed. At most once; no completion follows it.
  virtual void OnBrowserUnavailable() = 0;
  // The toolkit cannot go on: the display's connection broke (the compositor
  // or X server went away), or GLib met a fatal error (WebKit could not spawn
  // its web process, for one). The process ends with 0 right after this
  // returns; nothing may be shown.
  virtual void OnToolkitGone() = 0;
};

using TimerId = std::uint64_t;

class Host {
 public:
  virtual ~Host() = default;

  // Wires the event sink. Called once, before the start-up handler runs.
  virtual void SetEvents(HostEvents* events) = 0;

  // --- Application object.
  // Full path of the running executable.
  virtual std::string ExecutablePath() = 0;
  // Shows the main window (its first show, centred), then handles events until
  // the end request is taken. An end request made before Run is taken at the
  // loop's first turn.
  virtual void Run() = 0;
  // The end request: queued like an event, returns to the caller at once.
  virtual void RequestEnd() = 0;
  // Runs `step` on the event loop after every event already waiting when it
  // was posted, and before any that comes later; returns at once. Steps run
  // in the order posted, each from the loop itself, and none runs once the
  // end request was taken.
  virtual void Post(std::function<void()> step) = 0;
  // Replaces the application icon from an icon file. Nothing happens when the
  // path opens as no regular file (a folder, a FIFO, a device). Throws
  // HostError with the toolkit's text when the file is not a usable icon, and
  // "Icon image is not valid" past host::kMaxIconFileBytes.
  virtual void LoadApplicationIcon(const std::string& path) = 0;
  // The modal error report, titled with the application title. Returns after
  // the user's OK; the system's modal loop goes on handling events meanwhile.
  virtual void ShowErrorReport(const std::string& message) = 0;

  // --- Main window. Geometry in pixels; Left/Top are the outer top-left corner.
  virtual void SetCaption(const std::string& caption) = 0;
  virtual int ClientWidth() = 0;
  virtual int ClientHeight() = 0;
  // Setting the current value does nothing; a real change runs OnResize
  // before returning.
  virtual void SetClientWidth(int width) = 0;
  virtual void SetClientHeight(int height) = 0;
  virtual int Left() = 0;
  virtual int Top() = 0;
  virtual void SetLeft(int left) = 0;
  virtual void SetTop(int top) = 0;
  // kNormal restores a minimised or maximised window; nothing if it is normal.
  virtual void SetWindowState(WindowState state) = 0;
  // The browser fills the client area from now on; the loading picture hides.
  virtual void ShowBrowserPane() = 0;

  // --- Browser.
  // False when no page can be shown: the browser engine cannot be loaded, or
  // it reported itself unavailable. The first call may load the engine.
  virtual bool BrowserAvailable() = 0;
  // Gets the browser ready for a page that may follow and be shown in the
  // pane: loads it and starts its web process. Without it, a browser made for
  // a page is one whose page loads out of sight. Raises no events but
  // OnBrowserUnavailable.
  virtual void PrepareBrowser() {}
  // Starts loading `url` unchanged and returns at once; throws HostError when
  // the browser refuses the request or cannot start it, or when `url` is not
  // an address its source may name (MayOpenPage). The page itself never goes
  // to a file: address; only this navigation may, from tavro.ini.
  virtual void Navigate(const std::string& url, PageSource source) = 0;

  // --- Timers. `tick` runs every `interval_ms` (> 0) on the event loop until
  // StopTimer; ticks that fall due while one is running are not stacked.
  virtual TimerId StartTimer(std::uint32_t interval_ms, std::function<void()> tick) = 0;
  virtual void StopTimer(TimerId id) = 0;

  // --- Files and the shell. Relative paths are taken from the current directory.
  // True for a regular file, after following links.
  virtual bool IsRegularFile(const std::string& path) = 0;
  // Throws HostError when the folder cannot be made current.
  virtual void ChangeDirectory(const std::string& path) = 0;
  // Opens a file as the desktop would: an executable regular file is started
  // directly (argv[0] = path, no shell), anything else goes to its default
  // application. Does not wait; a failure to open is not reported.
  virtual void OpenFile(const std::string& path) = 0;
};

}  // namespace quenwick
