#pragma once
// A deterministic Host for the logic tests: a manual clock, an event queue the
// test fills (user closes, page completions), and a record of everything the
// launcher asked for. Files and directories are real; opening is recorded.
// Also the few file helpers the tests share, alike on Linux and Windows.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace quenwick::testing {

// The launcher's paths are UTF-8 strings on either platform; std::filesystem
// would read a narrow string in the ANSI code page on Windows.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string Utf8FromPath(const std::filesystem::path& path);
// UTF-16 code units as bytes, big- or little-endian, with no byte-order mark.
std::string Utf16Bytes(const std::u16string& text, bool big_endian);
// A new empty folder in the system's temporary folder, named prefix and six
// random letters, as mkdtemp makes. Fails the test and returns "" if it can't.
std::string MakeTempFolder(const std::string& prefix);
// Makes the file system's root the current folder, so that a test's folder
// can be removed (Windows keeps the current folder from being deleted).
bool LeaveFolder();

class FakeHost final : public Host {
 public:
  struct Opened {
    std::string path;
    std::string cwd;
    std::int64_t at_ms;
  };

  // --- Driving the fake.
  // Moves the clock forward, handling queued events and firing timers as they
  // fall due, as the event loop would. Does nothing once the end was taken.
  void Advance(std::int64_t ms);
  // Queues an event; it is handled by the next HandlePendingEvents or Advance.
  // The launcher's own steps come this way too (Host::Post).
  void Post(std::function<void()> event) override;
  void PostUserClose();
  void PostDocumentComplete(std::optional<std::string> text);
  // The browser's web process ends: BrowserAvailable turns false from now on.
  void PostBrowserLoss();
  // The display goes away or the toolkit fails for good; the real host ends
  // the process right after.
  void PostToolkitLoss();
  // The desktop session asks whether it may end; the answer is kept in
  // `end_session_answers`.
  void PostQueryEndSession();
  // The session ends for good; the real host ends the process right after.
  void PostSessionEnd();
  // Handles whatever is queued, as the event loop does between waits.
  void Pump() { Advance(0); }

  // --- What happened.
  std::int64_t now_ms = 0;
  bool shown = false;
  bool terminated = false;                // the end request was taken
  int end_requests = 0;                   // RequestEnd calls
  std::vector<Opened> opened;             // OpenFile calls
  std::vector<bool> end_session_answers;  // what each query of the session got
  std::vector<std::string> navigations;
  std::vector<PageSource> page_sources;  // of each navigation
  int browser_queries = 0;               // BrowserAvailable calls
  std::vector<std::string> errors;       // error reports, raw messages
  std::vector<std::string> icons;        // icons loaded
  int resizes = 0;                       // OnResize deliveries
  bool browser_pane = false;
  std::string caption = "Quenwick";
  int client_width = 640, client_height = 480;
  int left = 0, top = 0;
  WindowState state = WindowState::kNormal;

  // --- Scripting the toolkit.
  std::string executable_path = "/nonexistent/quenwick";
  std::optional<std::string> icon_error;      // LoadApplicationIcon throws this
  std::optional<std::string> navigate_error;  // Navigate throws this
  // Runs inside Navigate once the request is taken, as a browser that reports
  // itself lost at once would.
  std::function<void()> during_navigate;
  bool browser_available = true;        // BrowserAvailable answers this
  std::int64_t prepare_browser_ms = 0;  // PrepareBrowser takes this long
  // Runs inside OpenFile, as the shell may handle messages while it opens a
  // document (DDE, COM handlers).
  std::function<void()> during_open;
  // Runs inside ShowErrorReport while the modal report is up.
  std::function<void()> during_error_report;
  // Clamps a requested client size, as a window manager may.
  std::function<int(int)> grant_width = [](int v) { return v; };
  std::function<int(int)> grant_height = [](int v) { return v; };

  int ActiveTimers() const { return static_cast<int>(timers_.size()); }
  std::optional<std::int64_t> TimerDeadline(TimerId id) const;

  // --- Host.
  void SetEvents(HostEvents* events) override { events_ = events; }
  std::string ExecutablePath() override { return executable_path; }
  void Run() override;
  void RequestEnd() override;
  // Handles what is queued and the due ticks, as a modal loop of the
  // system's (the shell's open, a message box) does inside a call.
  void HandlePendingEvents();
  void LoadApplicationIcon(const std::string& path) override;
  void ShowErrorReport(const std::string& message) override;
  void SetCaption(const std::string& text) override { caption = text; }
  int ClientWidth() override { return client_width; }
  int ClientHeight() override { return client_height; }
  void SetClientWidth(int width) override;
  void SetClientHeight(int height) override;
  int Left() override { return left; }
  int Top() override { return top; }
  void SetLeft(int value) override { left = value; }
  void SetTop(int value) override { top = value; }
  void SetWindowState(WindowState value) override;
  void ShowBrowserPane() override { browser_pane = true; }
  // Loading a browser blocks the thread: the clock moves, nothing is dispatched.
  void PrepareBrowser() override { now_ms += prepare_browser_ms; }
  bool BrowserAvailable() override {
    ++browser_queries;
    return browser_available;
  }
  void Navigate(const std::string& url, PageSource source) override;
  TimerId StartTimer(std::uint32_t interval_ms, std::function<void()> tick) override;
  void StopTimer(TimerId id) override;
  bool IsRegularFile(const std::string& path) override;
  void ChangeDirectory(const std::string& path) override;
  void OpenFile(const std::string& path) override;

  HostEvents* events() { return events_; }

 private:
  struct Timer {
    std::int64_t deadline;
    std::uint32_t interval;
    std::function<void()> tick;
  };
  // Handles queued events, then one round of due timers; true if it did anything.
  bool DispatchPending();

  HostEvents* events_ = nullptr;
  std::deque<std::function<void()>> queue_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
};

}  // namespace quenwick::testing
