#pragma once
// The real host on Windows: a Win32 window and message loop for the
// application object and the main window, timers kept on the clock (and on
// SetTimer for the system's modal loops), WIC for the loading picture, a
// message box for the error report, and WebView2 (behind WebView2Browser,
// made on first use) for the advertisement page.
//
// The loop. Windows hands out WM_TIMER, input and WM_PAINT only while no
// posted message waits, and the browser's runtime posts its work to this
// thread: a page that keeps one posted message waiting would hold every
// deadline and the player's close box. So each turn of the loop takes the
// posted messages that were waiting when it began (those posted meanwhile go
// to the next turn), then the input and painting waiting (up to a bound, and
// none that came after a step Post queued), then waits for the next message
// or the next deadline (MsgWaitForMultipleObjectsEx). A timer's tick is one
// more posted message, queued when the clock (GetTickCount64) says it is due:
// behind every message waiting then, as a WM_TIMER would have been, and ahead
// of any that comes later. The clock is read at each turn and at every
// message any loop of this thread takes (a WH_GETMESSAGE hook), so the
// system's own modal loops (the move by the caption, the error report's
// message box, the system menu) queue due ticks too, and SetTimer wakes them
// when they are idle. A due tick is queued at the first message taken after
// it fell due, so no stream holds it for longer than the messages waiting
// then take. Messages sent from other threads are answered at any PeekMessage,
// as Windows does: they are the one thing a step may find handled before it
// though they came after it.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/host.h"

namespace quenwick {

namespace host {
class DialogSweep;
class LoadingPicture;
class WebView2Browser;

// The application title: the executable's file name up to its first '.', every
// character after the first in lower case.
std::string ApplicationTitle(const std::string& exe_path);

// The edges of the large and the small icon for a window at `dpi`: from
// GetSystemMetricsForDpi where the system has it (`for_dpi`, Windows 10 1607
// and later), else GetSystemMetrics's, which are the system DPI's; the large
// defaults to kLargeIconSize and the small to half the large where a metric
// is missing.
struct IconEdges {
  int large = 0;
  int small = 0;
  bool operator==(const IconEdges&) const = default;
};
using MetricForDpiFn = int(WINAPI*)(int, UINT);
IconEdges IconEdgesAt(UINT dpi, MetricForDpiFn for_dpi);
// user32's GetSystemMetricsForDpi; null before Windows 10 1607.
MetricForDpiFn SystemMetricForDpi();
}  // namespace host

class WinHost final : public Host {
 public:
  // Readies the thread for COM and builds the window in its design look, not
  // yet shown. Throws HostError when the window cannot be made.
  explicit WinHost(HINSTANCE instance);
  ~WinHost() override;
  WinHost(const WinHost&) = delete;
  WinHost& operator=(const WinHost&) = delete;

  void SetEvents(HostEvents* events) override { events_ = events; }
  // Called, instead of returning from Run, as soon as the end request is
  // taken or the session ends, at whatever depth of the message loop, with
  // the browser shut down (and the window hidden, unless a window of another
  // thread holds the focus); it does not return.
  void SetEndAtOnce(std::function<void()> end) { end_at_once_ = std::move(end); }
  // From the end request (or the session's end) on, the process is ended
  // within `cap_ms` whatever the end waits for: a thread of its own ends the
  // browser's process and then this one, with exit code 0. Off until set.
  void SetEndCap(DWORD cap_ms) { end_cap_ms_ = cap_ms; }

  std::string ExecutablePath() override { return executable_path_; }
  void Run() override;
  void RequestEnd() override;
  void Post(std::function<void()> step) override;
  void LoadApplicationIcon(const std::string& path) override;
  void ShowErrorReport(const std::string& message) override;

  void SetCaption(const std::string& caption) override;
  int ClientWidth() override;
  int ClientHeight() override;
  void SetClientWidth(int width) override;
  void SetClientHeight(int height) override;
  int Left() override;
  int Top() override;
  void SetLeft(int left) override;
  void SetTop(int top) override;
  void SetWindowState(WindowState state) override;
  void ShowBrowserPane() override;

  bool BrowserAvailable() override;
  void PrepareBrowser() override;
  void Navigate(const std::string& url, PageSource source) override;

  TimerId StartTimer(std::uint32_t interval_ms, std::function<void()> tick) override;
  void StopTimer(TimerId id) override;

  bool IsRegularFile(const std::string& path) override;
  void ChangeDirectory(const std::string& path) override;
  void OpenFile(const std::string& path) override;

  // --- For the tests and tools.
  // One turn of the loop without waiting (Turn(0)). The launcher never
  // calls it: its steps go through Post.
  void HandlePendingEvents();
  HWND window() const { return window_; }
  const std::string& title() const { return title_; }
  bool terminated() const { return terminated_; }
  // One turn of the loop (see above), waiting at most `max_wait_ms` for a
  // message or a deadline once it has handled what waited. False once the
  // end was taken or WM_QUIT came.
  bool Turn(DWORD max_wait_ms);

 private:
  struct Timer {
    UINT_PTR id = 0;
    std::uint32_t interval_ms = 0;  // as SetTimer holds it
    ULONGLONG due = 0;              // GetTickCount64
    std::function<void()> tick;
    bool running = false;
    bool queued = false;  // its kTimerDueMessage is on its way
  };
  struct PostedStep {
    std::function<void()> step;
    DWORD posted_at = 0;  // GetTickCount, as input messages are stamped
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  // Runs a piece of the launcher from a window message: nothing may unwind
  // through the system's frames, so every error goes to the error report.
  template <typename F>
  void Guard(F&& f) noexcept;

  void BuildWindow(HINSTANCE instance);
  void ShowFirst();
  void TakeEnd();
  // Hides the window, shuts the browser down and ends, now, shown or not.
  // While the session ends, nothing that can wait for the next run.
  void EndHere(bool session_ends = false);
  void OnTimerMessage(UINT_PTR id);
  // Queues the tick of every timer due by the clock; returns the time to the
  // next deadline of those not queued (INFINITE without one).
  DWORD QueueDueTicks();
  void QueueTick(const std::shared_ptr<Timer>& timer);
  void TakeTick(UINT_PTR id);
  // Hides the window when that moves the focus from none but this thread's
  // windows: the focus held by another thread's window (the runtime's
  // content window, a child of ours in another process) would make the hide
  // wait for that thread.
  void HideUnlessTheFocusIsElsewhere();
  void StartEndWatchdog();
  static LRESULT CALLBACK OnGetMessage(int code, WPARAM wparam, LPARAM lparam);
  // What the browser raised, acted on from the window's own message: never
  // inside WebView2's event handler, whose reentrancy it does not support.
  void QueueBrowserEvent(std::function<void()> event);
  void TakeBrowserEvent();
  void TakePostedStep();
  void OnSize(WPARAM kind);
  void Paint();
  void AdvancePicture();
  RECT PictureRect() const;
  void RequestClientSize(int width, int height);
  // An icon of `size` x `size` from the icon file's nearest image.
  static HICON IconFromFile(const std::string& bytes, int size);
  // The window's large and small icons at `dpi`, from the icon file's bytes,
  // or from the built-in icon when there are none. Throws what IconFromFile
  // throws, with the icons as they were.
  void PickIcons(const std::string& file, UINT dpi);
  // Loads the browser once; remembers why when it cannot be had.
  void EnsureBrowser();
  // Remembers that the browser cannot be had, and says why on stderr once.
  void BrowserFailed(const std::string& why);

  // Logical pixels (96 to the inch) to the window's own and back.
  int Dpi() const;
  int ToPhysical(int logical) const;
  int ToLogical(int physical) const;

  HostEvents* events_ = nullptr;
  std::string executable_path_;
  std::string title_;
  std::wstring caption_ = L"Quenwick";
  HWND window_ = nullptr;
  HINSTANCE instance_ = nullptr;
  HICON app_icon_ = nullptr;  // set on the window; the class's own otherwise
  HICON app_small_icon_ = nullptr;
  std::string icon_file_;  // the icon file's bytes, to pick again at another DPI
  bool com_ready_ = false;

  bool shown_ = false;
  bool end_requested_ = false;   // RequestEnd was called
  bool end_waiting_ = false;     // taken before the first show: taken after it
  bool terminated_ = false;
  std::function<void()> end_at_once_;

  int reported_width_ = 640, reported_height_ = 480;  // the client size OnResize last told

  std::unique_ptr<host::LoadingPicture> picture_;
  std::size_t frame_ = 0;
  bool picture_visible_ = true;

  std::unique_ptr<host::WebView2Browser> browser_;
  // From the browser's start to the end: closes what the page opens anyway.
  std::unique_ptr<host::DialogSweep> dialog_sweep_;
  bool browser_tried_ = false;
  std::string browser_failure_;  // why the browser cannot be had; empty while it can

  std::map<TimerId, std::shared_ptr<Timer>> timers_;
  TimerId next_timer_id_ = 1;
  TimerId picture_timer_ = 0;
  HHOOK get_message_hook_ = nullptr;
  // Each turn's marker carries its number; the one last seen, by any loop.
  WPARAM turns_ = 0;
  WPARAM turn_seen_ = 0;
  DWORD end_cap_ms_ = 0;
  bool watchdog_started_ = false;

  std::deque<std::function<void()>> browser_events_;
  bool browser_event_posted_ = false;  // one message at a time carries the next

  std::deque<PostedStep> posted_steps_;  // Post's, oldest first
};

}  // namespace quenwick
