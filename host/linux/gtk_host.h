#pragma once
// The real host: GTK 3 for the application object, the main window and the
// error report, GLib for the event loop and timers, WebKitGTK (behind
// GtkBrowser, created on first use) for the advertisement page.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace quenwick {

namespace host {
class GtkBrowser;

// The application title: the executable's file name up to its first '.', every
// character after the first in lower case.
std::string ApplicationTitle(const std::string& exe_path);
}  // namespace host

class GtkHost final : public Host {
 public:
  // Initialises GTK and opens its display: X11 when one opens, else Wayland
  // (a GDK_BACKEND the user set is tried first). False, with one line on
  // stderr, when no display opens; the environment is then as it was.
  static bool OpenDisplay(int argc, char** argv);
  // From now on a fatal GLib error (after which GLib would abort) ends the
  // process through EndWithoutToolkit of the host that exists then. Once per
  // process, before anything logs; for the launcher, not for test programs.
  static void EndOnFatalErrors();
  // Opens the display as OpenDisplay does (once), names the application and
  // builds the window in its design look, not yet shown. Throws HostError
  // when no display opens.
  GtkHost(int argc, char** argv);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void SetEvents(HostEvents* events) override { events_ = events; }
  // Called, instead of returning from Run, as soon as the end request is
  // taken or the session ends, at whatever depth of the event loop; it does
  // not return.
  void SetEndAtOnce(std::function<void()> end) { end_at_once_ = std::move(end); }

  std::string ExecutablePath() override { return executable_path_; }
  void Run() override;
  void RequestEnd() override;
  void Post(std::function<void()> step) override;
  void LoadApplicationIcon(const std::string& path) override;
  void ShowErrorReport(const std::string& message) override;

  void SetCaption(const std::string& caption) override;
  int ClientWidth() override { return client_width_; }
  int ClientHeight() override { return client_height_; }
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

  // Says why on stderr, tells the launcher the toolkit is gone and ends the
  // process with 0: for a lost display and for GLib's fatal errors.
  [[noreturn]] void EndWithoutToolkit(const std::string& why) noexcept;

  // --- For the tests and tools: what stands behind the host.
  // Handles every event already waiting, one after another; never waits.
  // The launcher never calls it: its steps go through Post.
  void HandlePendingEvents();
  GtkWindow* window() const { return window_; }
  GtkWidget* loading_image() const { return image_; }
  // The web view, or null before the first Navigate or ShowBrowserPane.
  GtkWidget* browser_widget() const;
  const std::string& title() const { return title_; }
  bool terminated() const { return terminated_; }
  // The GLib source id behind a running timer, 0 for an unknown id.
  guint TimerSource(TimerId id) const;

 private:
  struct Timer;

  // Runs a piece of the launcher from a GLib, GTK or WebKit callback: nothing
  // may unwind through the C frames, so every error goes to the error report.
  template <typename F>
  void Guard(F&& f) noexcept;
  void ReportQuietly(const char* message) noexcept;

  void BuildWindow();
  void StartSession();
  void WatchDisplay();
  // Makes the browser; throws HostError when it cannot be had.
  void EnsureBrowser();
  // Remembers that the browser cannot be had, and says why on stderr once.
  void BrowserFailed(const std::string& why);
  void ShowFirst();
  void PlaceCentred(int outer_width, int outer_height);
  void RequestClientSize(int width, int height);
  void MoveTo(int left, int top);
  void CheckClientSize();

  static gboolean OnTerminateSource(gpointer data);
  static gboolean OnPostedStep(gpointer data);
  static gboolean OnTimerTick(gpointer data);
  static void OnTimerGone(gpointer data);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean OnMap(GtkWidget*, GdkEvent*, gpointer data);
  static void OnClientAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data);
  static gboolean OnSizeCheck(gpointer data);
  static gboolean OnMoveSettled(gpointer data);
  static gboolean OnChildPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer data);
  static void OnQueryEnd(GtkApplication* app, gpointer data);
  static void OnSessionSignal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* signal, GVariant* parameters,
                              gpointer data);
  static gboolean OnDisplayGone(gint fd, GIOCondition condition, gpointer data);

  HostEvents* events_ = nullptr;
  std::string executable_path_;
  std::string title_;
  bool terminated_ = false;
  std::function<void()> end_at_once_;
  std::vector<guint> terminate_sources_;
  // Post's steps not yet run: one idle source each, behind what is waiting.
  struct PostedStep {
    GtkHost* host;  // null once the host is gone
    std::function<void()> step;
  };
  std::vector<PostedStep*> posted_;

  GtkApplication* app_ = nullptr;  // only with a session bus
  gulong query_end_handler_ = 0;
  guint inhibit_cookie_ = 0;
  guint session_signals_ = 0;  // the session manager's word to its clients
  guint display_watch_ = 0;    // the display connection's end

  GtkWindow* window_ = nullptr;
  GtkWidget* client_ = nullptr;                // overlay: the client area
  GtkWidget* image_ = nullptr;                 // the loading picture
  std::unique_ptr<host::GtkBrowser> browser_;  // the browser
  bool browser_fills_ = false;
  // PrepareBrowser or ShowBrowserPane came before the browser was made: its
  // page will be seen. Otherwise it loads out of sight for good.
  bool page_will_show_ = false;
  std::string browser_failure_;  // why the browser cannot be had; empty while it can
  std::vector<gulong> window_handlers_;
  std::vector<gulong> client_handlers_;
  std::string caption_ = "Quenwick";

  // Client size: what the launcher believes, what GTK was asked for, what the
  // window manager last gave, and the last request it answered with another
  // size (never asked again, so the size lock cannot ping-pong with it).
  int client_width_ = 640, client_height_ = 480;
  int requested_width_ = 640, requested_height_ = 480;
  int given_width_ = -1, given_height_ = -1;
  int refused_width_ = -1, refused_height_ = -1;
  guint size_check_source_ = 0;

  // Position: stored until the first show; afterwards the window manager's,
  // except while a move we asked for is still on its way.
  bool shown_ = false;
  bool corrected_after_map_ = false;
  int left_ = 0, top_ = 0;
  bool move_pending_ = false;
  guint move_settle_source_ = 0;
  GdkWindowState window_state_ = GdkWindowState(0);

  std::map<TimerId, Timer*> timers_;
  TimerId next_timer_id_ = 1;
};

}  // namespace quenwick
