#pragma once
// Harness for running the real Windows launcher (build-windows/quenwick.exe)
// under Wine: a private Wine prefix per test, made in a blink from a template
// prefix; a throw-away launcher folder with a fake game that logs its starts;
// the launcher's Unix process; its windows on the X display, seen through
// wmctrl, and on the Wine desktop, seen through window_list.exe (the only way
// to read a message box's text).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support_ini.h"

namespace quenwick::wine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;  // the fake game stamps its start in system time

// Generous on purpose: Wine's first process in a prefix starts its server and
// services, which takes a second or two on a busy machine. They catch hangs.
inline constexpr std::chrono::milliseconds kExitDeadline = 30s;
inline constexpr std::chrono::milliseconds kWindowDeadline = 20s;
// How long a late game start is waited for before starts are counted.
inline constexpr std::chrono::milliseconds kSettleTime = 1500ms;

// Why runs of the Windows launcher cannot happen here (no wine64, no
// quenwick.exe, no display or no window manager, no fake game), or "".
std::string MissingForRuns();

#define QUENWICK_WINE_OR_SKIP()                                                          \
  do {                                                                                   \
    if (const std::string why = ::quenwick::wine::MissingForRuns(); !why.empty()) {      \
      GTEST_SKIP() << why;                                                               \
    }                                                                                    \
  } while (false)

// The name Wine's Z: drive gives a Unix path: "Z:\tmp\x".
std::string WindowsPath(const fs::path& unix_path);

// --- External commands.
struct CommandResult {
  int status = -1;  // exit code; -1 when it could not start or overstayed `timeout`
  std::string out;  // stdout
};
// Runs argv[0] (from PATH when it has no slash) with the test's environment
// plus `env` (NAME=value, replacing).
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = 10s,
                         const std::vector<std::string>& env = {});

// --- A display of the test's own.

// Xvfb with openbox, for a test that needs the keyboard focus or the window
// manager for itself: under ctest -j every test shares the suite's display
// (scripts/with-display), where the focus is one for all and another test's
// window takes it whenever it shows. DISPLAY names this one from the
// constructor to the destructor, for this test process and what it starts;
// make it before the Prefix, whose Wine processes keep the display they
// were started with.
class OwnDisplay {
 public:
  OwnDisplay();
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // Why there is none (no Xvfb or openbox, or it did not start), or "".
  const std::string& error() const { return error_; }

 private:
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
  std::optional<std::string> previous_;  // DISPLAY before
  std::string error_;
};

// Declares `name`, an OwnDisplay, or skips the test with the reason.
#define QUENWICK_OWN_DISPLAY_OR_SKIP(name)                         \
  ::quenwick::wine::OwnDisplay name;                               \
  if (!name.error().empty()) GTEST_SKIP() << name.error()

// --- Wine prefixes.

// One visible top-level window of a Wine desktop, as window_list.exe saw it.
struct DesktopWindow {
  std::string handle;
  long pid = 0;  // the Windows process id, not the Unix one
  std::string window_class;  // "#32770" for a dialog such as a message box
  std::string title;
  std::vector<std::string> children;  // "Static=Icon image is not valid." and the like

  bool HasChildText(const std::string& text) const;
};

// A private prefix, a copy of the template prefix (made once per build tree,
// under a lock, so parallel test processes share it): drive_c hard-linked,
// the registry files, the update stamp and the drive links copied, since Wine
// rewrites those. Its Wine server is killed and the folder removed at the end.
class Prefix {
 public:
  Prefix();
  ~Prefix();
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  const fs::path& path() const { return path_; }
  // What every Wine process of this prefix gets on top of the test's environment.
  std::vector<std::string> Environment() const;
  // The visible top-level windows of the prefix's desktop now.
  std::vector<DesktopWindow> DesktopWindows() const;
  // Polls DesktopWindows until one satisfies `accept`.
  std::optional<DesktopWindow> WaitForDesktopWindow(
      const std::function<bool(const DesktopWindow&)>& accept,
      std::chrono::milliseconds deadline = kWindowDeadline) const;
  // Plays the system's sign-out to a window of the prefix's desktop (by its
  // handle): WM_QUERYENDSESSION, then WM_ENDSESSION saying whether the
  // session ends. The lister's lines: "query <answer>", "ended <answer|gone>".
  // With `close_app`, the Restart Manager's close instead (ENDSESSION_CLOSEAPP).
  std::string EndSession(const std::string& handle, bool ending, bool close_app = false) const;
  // Runs a Windows program of the test's (a Unix path) in the prefix, with
  // the prefix's environment plus `env`.
  CommandResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    std::chrono::milliseconds timeout = 30s) const;
  // Kills the prefix's Wine server and with it every Wine process of the prefix.
  void KillServer() const;

  // The prefix's user folders, drive_c/users/*.
  std::vector<fs::path> UserFolders() const;
  // The browser's user data folders left in the users' temporary folders
  // (%TEMP%\quenwick-webview2-*), as earlier versions made one for every run.
  std::vector<fs::path> BrowserDataFolders() const;
  // The browser's profile folders that exist: one per user,
  // %LOCALAPPDATA%\Quenwick\WebView2, kept from run to run.
  std::vector<fs::path> ProfileFolders() const;
  // The Unix pids of the prefix's live processes whose command line names
  // `program` (say "standin-browser.exe").
  std::vector<pid_t> Processes(const std::string& program) const;

 private:
  fs::path path_;
};

// --- The launcher's folder.

// The ten option lines (tests/support_ini.h): caption "Tavro Racing", game "game.exe".
using Ini = harness::BasicIni<harness::Platform::kWindows>;

// One start of the fake game, as it logged itself.
struct GameStart {
  std::string command_line;
  std::string cwd;  // a Windows path
  std::string exe;  // its own path, a Windows path
  long pid = 0;
  Clock::time_point at;
  unsigned long error_mode = 0;  // its process's, as it started (GetErrorMode)
  // When its process was made: the launcher's call that opened it.
  Clock::time_point opened_at;
};

// A fresh folder named `name` (blanks and non-ASCII letters welcome) inside a
// temporary folder, holding a copy of quenwick.exe. Its game log lies outside
// it, in the temporary folder, named to the game by QUENWICK_WINE_GAME_LOG.
class Folder {
 public:
  explicit Folder(const std::string& name = "Tavro Racing");
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const fs::path& path() const { return dir_; }
  fs::path exe() const { return dir_ / "quenwick.exe"; }
  std::string windows_path() const { return WindowsPath(dir_); }

  // tavro.ini: the lines, each ended by `eol`.
  void WriteIni(const Ini& ini, const std::string& eol = "\r\n") const;
  // Any file below the folder, parents created; returns its path.
  fs::path WriteFile(const std::string& relative, const std::string& bytes) const;
  // A copy of the fake game at `relative`, parents created.
  fs::path AddGame(const std::string& relative = "game.exe") const;

  // The NAME=value entry that tells the game where to log.
  std::string GameLogVariable() const;
  std::vector<GameStart> GameStarts() const;
  // The starts once late arrivals have had kSettleTime: for counting after the end.
  std::vector<GameStart> SettledGameStarts() const;
  std::vector<GameStart> WaitForGameStarts(std::size_t count,
                                           std::chrono::milliseconds deadline = kExitDeadline) const;
  // Games that started without QUENWICK_WINE_GAME_LOG in their environment,
  // found by the log they leave beside themselves.
  std::vector<fs::path> GamesWithoutEnvironment() const;

  // The stand-in WebView2 runtime beside the exe (WebView2Loader.dll and
  // standin-browser.exe), scripted by `script` (webview2-standin.txt, one
  // key=value a line; see tests/webview2_standin/README.md).
  void AddStandin(const std::string& script = "") const;
  // What the stand-in logged so far (webview2-standin.log beside it).
  std::string StandinLog() const;
  // The temporary folder that holds the launcher's folder, the game log and
  // the runs' output.
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  fs::path dir_;
};

// --- The launcher.

struct RunOptions {
  fs::path cwd = "/";  // so that the launcher has to find its own folder
  std::vector<std::string> env{};  // NAME=value entries, replacing
  // A network namespace to start Wine in (an open /proc/.../ns/net), or -1.
  int net_namespace = -1;
  // A file to stand for /etc/resolv.conf (in a private mount namespace), or empty.
  fs::path resolv_conf{};
  // The launcher's path when not the folder's exe (say, through a link).
  fs::path exe{};
  // The launcher's stderr when not its output file (say, a pipe nobody reads).
  int stderr_fd = -1;
};

// One window as the window manager lists it.
struct XWindow {
  std::string id;  // "0x00e00001"
  pid_t pid = 0;   // _NET_WM_PID: the Unix pid of the Wine process
  std::string title;
  bool operator<(const XWindow& other) const { return id < other.id; }
};
// The windows the window manager manages now.
std::vector<XWindow> ManagedWindows();
// Closes the window the way the player's close box does: through the window
// manager, which sends WM_DELETE_WINDOW; Wine makes that a WM_CLOSE.
bool CloseWindow(const XWindow& window);

// `wine64 quenwick.exe` in the prefix, in a process group of its own; every
// window of the prefix's processes that shows up on the display while it runs
// is noted. Killed, with its
// group, if still running at the end.
class LauncherRun {
 public:
  LauncherRun(const Prefix& prefix, const Folder& folder, const RunOptions& options = {});
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started_at() const { return started_at_; }

  bool Running();
  // The exit code, or nullopt after killing it for overstaying; that is a test failure too.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kExitDeadline);
  // Wine's and the launcher's stdout and stderr so far, for failure messages.
  std::string Output() const;

  // The launcher's windows now.
  std::vector<XWindow> Windows() const;
  std::optional<XWindow> WaitForWindow(
      const std::function<bool(const XWindow&)>& accept = {},
      std::chrono::milliseconds deadline = kWindowDeadline) const;
  // Every window of any process of the prefix (the launcher, a game, a Wine
  // dialog) that appeared since the launcher started, as first seen; a title
  // change shows as another entry.
  std::vector<XWindow> WindowsSeen() const;

 private:
  void Watch();

  fs::path prefix_;
  fs::path output_;
  pid_t pid_ = -1;
  Clock::time_point started_at_;
  std::optional<int> exit_code_;
  // The windows on the display before the start, by id and process: the X
  // server hands a gone client's ids to the next one, so a window of this run
  // may carry the id of one that another test's Wine process had shown.
  std::set<std::pair<std::string, pid_t>> before_;
  mutable std::mutex seen_mutex_;
  std::vector<XWindow> seen_;
  std::atomic<bool> stop_watch_{false};
  std::thread watcher_;
};

std::string Describe(const std::vector<XWindow>& windows);
std::string Describe(const std::vector<DesktopWindow>& windows);

// Where the window is and what the window manager makes of it, as text to
// compare: its place and size, its frame's extents and its state
// ("x=.. y=.. w=.. h=.. frame=l,r,t,b state=..."); "" once it is gone.
std::string Placement(const XWindow& window);

// Wine starts a process, and the game, in well under this on a loaded
// machine; it only bounds "on time".
inline constexpr auto kLate = 8s;

// Starts `server` with `body`, or skips the test with the reason it cannot.
#define QUENWICK_SERVER_OR_SKIP(server, body)      \
  do {                                             \
    const std::string why = (server).Start(body);  \
    if (!why.empty()) GTEST_SKIP() << why;         \
  } while (false)

// --- The stand-in WebView2 runtime.

// How many times `text` occurs in a stand-in's log.
std::size_t CountLines(const std::string& log, const std::string& text);

// Polls the stand-in's log in `folder` until it holds `text`.
bool WaitForLog(const Folder& folder, const std::string& text,
                std::chrono::milliseconds deadline = kWindowDeadline);

// Why the stand-in cannot be put beside the launcher (not built), or "".
std::string MissingStandin();

#define QUENWICK_STANDIN_OR_SKIP()                                                       \
  do {                                                                                   \
    QUENWICK_WINE_OR_SKIP();                                                             \
    if (const std::string why = ::quenwick::wine::MissingStandin(); !why.empty()) {      \
      GTEST_SKIP() << why;                                                               \
    }                                                                                    \
  } while (false)

// The lines of a stand-in log that mark what the launcher must never let
// happen: those in capitals (DOWNLOAD WRITTEN, NEW WINDOW OPENED, WRONG THREAD...).
std::vector<std::string> ForbiddenLines(const std::string& standin_log);
// What the browser left behind in the prefix: its processes still alive and
// its user data folders, one a line; "" when nothing. Polls for up to
// `grace` before it tells.
std::string BrowserLeftovers(const Prefix& prefix, std::chrono::milliseconds grace = 0ms);

// The end of a run with the browser: exit code 0 and, within a second, no
// browser process and no user data folder left in %TEMP%; none in the game's
// folder either; nothing forbidden in the stand-in's log, and no window but
// the launcher's one and those `expected` accepts (a dialog the run opened
// on purpose). Returns the games
// started once `games` have come (Wine takes a moment to start one) or the
// wait for them has run out, and a moment more for any game too many.
std::vector<GameStart> FinishAdRun(LauncherRun& run, const Prefix& prefix, const Folder& folder,
                                   std::size_t games,
                                   const std::function<bool(const XWindow&)>& expected = {});

// --- An advertisement server: plain HTTP on 127.0.0.1, on a port the kernel
// picks, answering every GET with the same page.
class PageServer {
 public:
  PageServer() = default;
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts answering with `body` (200, text/html, Content-Length, then the
  // connection closes); "" on success, else why not.
  std::string Start(std::string body);
  // Before Start: a GET of `target` is answered `status` (a 3xx) with
  // `location` and a body of its own instead of the page.
  void Redirect(const std::string& target, int status, const std::string& location);
  std::string Url(const std::string& target = "/ad.html") const;
  // When each request came, in order.
  std::vector<Clock::time_point> Requests() const;
  std::vector<Clock::time_point> WaitForRequests(std::size_t count,
                                                 std::chrono::milliseconds deadline) const;

 private:
  void Loop();

  std::string body_;
  std::map<std::string, std::string> redirects_;  // target -> the whole answer
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> requests_;
};

// --- The opening of a run with the stand-in, in one line.

// The page most advertisement runs show.
inline constexpr const char* kAdPage = "<html><body>Tavro Racing</body></html>";

// Skips the test when Wine or the stand-in is missing or the page server
// cannot start; else declares `page`, a PageServer answering `page_body`,
// `prefix`, a Prefix, and `folder`, a Folder holding the fake game (game.exe)
// and the stand-in scripted by `script`. It declares, so it stands alone as a
// statement of the test's body.
#define QUENWICK_STANDIN_RUN_OR_SKIP(page, prefix, folder, page_body, script) \
  QUENWICK_STANDIN_OR_SKIP();                                                 \
  ::quenwick::wine::PageServer page;                                          \
  QUENWICK_SERVER_OR_SKIP(page, page_body);                                   \
  ::quenwick::wine::Prefix prefix;                                            \
  ::quenwick::wine::Folder folder;                                            \
  folder.AddGame();                                                           \
  folder.AddStandin(script)

// --- Listings: every entry below a folder, a file with its size and mtime,
// a folder by its name alone, to tell what a run wrote.
using Listing = std::map<std::string, std::string>;
// `root` and everything below it, keyed "<label>/<relative path>"; entries
// for which `skip` says yes (given the relative path) are left out, with
// what lies below them.
Listing ListFiles(const fs::path& root, const std::string& label,
                  const std::function<bool(const fs::path&)>& skip = {});
// What changed, one line per entry; "" when nothing did.
std::string Changes(const Listing& before, const Listing& after);
// What a run may not change: the test folder (less the game's log and Wine's
// output files) and the prefix's user folders, less the browser's profile
// folder (%LOCALAPPDATA%\Quenwick), which is kept from run to run on purpose.
Listing ListRunFiles(const Prefix& prefix, const Folder& folder);

// --- A loopback network namespace in which nothing answers an echo request,
// for the probe that gets no answer: the only addresses the tests may name
// are loopback ones, and those answer everywhere else.
class SilentLoopback {
 public:
  SilentLoopback();
  ~SilentLoopback();
  SilentLoopback(const SilentLoopback&) = delete;
  SilentLoopback& operator=(const SilentLoopback&) = delete;

  // Why it could not be made (needs root), or "".
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace quenwick::wine
