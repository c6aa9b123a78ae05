#pragma once
// Harness for driving the real quenwick binary under X: a throw-away launcher
// folder with a fake game, the launcher process, its windows (through xdotool,
// xwininfo and xprop), screenshots, and a scripted HTTP server on loopback.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support_ini.h"

namespace quenwick::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;  // the game stamps its start with CLOCK_REALTIME

// Deadlines are generous on purpose: they catch hangs, not slowness.
inline constexpr std::chrono::milliseconds kExitDeadline = 15s;
inline constexpr std::chrono::milliseconds kWindowDeadline = 10s;
inline constexpr std::chrono::milliseconds kSettleTime = 1s;

// A temporary folder, removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quenwick-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry below `root`, as paths relative to it, sorted.
std::vector<std::string> ListTree(const std::filesystem::path& root);

// The ten option lines (tests/support_ini.h): caption "Quenwick", game "game".
using Ini = harness::BasicIni<harness::Platform::kLinux>;

// One start of the fake game, as it logged itself.
struct GameStart {
  std::string argv0;
  std::string cwd;
  std::string exe;  // what /proc/self/exe resolved to: the file really started
  long pid = 0;
  Clock::time_point at;
  std::string inherited_fds;  // descriptors above 2 it was started with, blank-separated
  // Which of the variables the launcher sets for itself alone (caches off,
  // no bus, settings in memory) reached the game, blank-separated.
  std::string launcher_variables;
};

// The variables of LauncherOnlyVariables that this test process itself has:
// a game may then rightly get them.
std::string LauncherVariablesOfOurs();

// A fresh folder holding a copy of the launcher, named `quenwick`, and what a
// test writes next to it. The fake game is a copy of this test binary that,
// started as a game, appends one line to game.log in this folder and exits.
class LauncherDir {
 public:
  LauncherDir();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path binary() const { return path() / "quenwick"; }
  std::filesystem::path game_log() const { return path() / "game.log"; }

  // tavro.ini: the lines joined by LF, exactly these bytes, a final LF only
  // when asked.
  void WriteIni(const std::array<std::string, 10>& lines, bool trailing_newline = false) const;
  void WriteIni(const Ini& ini, bool trailing_newline = false) const {
    WriteIni(ini.Lines(), trailing_newline);
  }
  // Any file below the folder, parents created; returns its full path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& bytes) const;
  // An executable fake game at `relative` (sub-folders created).
  std::filesystem::path WriteGame(const std::string& relative = "game") const;
  // A non-executable file of no known type.
  std::filesystem::path WriteDocument(const std::string& relative) const;

  // The starts logged so far.
  std::vector<GameStart> GameStarts() const;
  // The starts logged once late arrivals have had kSettleTime to show up:
  // for counting after the launcher has ended.
  std::vector<GameStart> SettledGameStarts() const;
  // Polls until at least `count` starts are logged or the deadline passes;
  // returns what was logged then.
  std::vector<GameStart> WaitForGameStarts(
      std::size_t count, std::chrono::milliseconds deadline = kExitDeadline) const;

 private:
  TempDir dir_;
};

// One process as /proc/<pid>/stat tells it.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;  // the executable's name, cut to 15 bytes
};
std::ostream& operator<<(std::ostream& out, const Proc& proc);
std::optional<Proc> ReadProc(pid_t pid);
// Every process below `root` now, however deep, zombies included.
std::vector<Proc> Descendants(pid_t root);

// The environment variable that tells a copy of this binary to act as the game.
inline constexpr const char* kGameLogVariable = "QUENWICK_E2E_GAME_LOG";

// The launcher process. Started with argv[0] = its full path, working
// directory `/` (so it has to find its own folder), stdin from /dev/null, the
// test's environment plus a fresh empty HOME (XDG_*_HOME dropped so that they
// default below it) and, when the test has none, a private XDG_RUNTIME_DIR as
// a desktop session provides. Killed with its process group if still running at the end.
// LaunchOptions says how a run differs from that.
struct LaunchOptions {
  std::filesystem::path cwd = "/";
  // Runs on the fresh HOME before the launcher starts; returns NAME=value
  // entries to add to the environment as `environment` does.
  std::function<std::vector<std::string>(const std::filesystem::path& home)> prepare_home{};
  // NAME=value entries added to the environment, replacing any of that name.
  std::vector<std::string> environment{};
  // A command the launcher is started through, e.g. to set up a namespace:
  // the launcher's path follows as its last argument, and the command must
  // end by exec'ing it ("$0" of `sh -c`), so that pid() stays its pid.
  std::vector<std::string> wrapper{};
  // Environment changes after all the others; nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // When set, HOME and the private runtime folder belong to this user, for a
  // launcher that the wrapper starts under that identity.
  std::optional<uid_t> run_as{};
};

class Launcher {
 public:
  explicit Launcher(const LauncherDir& dir, const std::filesystem::path& cwd = "/");
  Launcher(const LauncherDir& dir, const LaunchOptions& options);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started_at() const { return started_at_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // Where stdout and stderr of this run go (not HOME); removed at the end.
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  bool Running();
  // The exit code (128 + signal when killed by one), or nullopt after killing
  // it because it did not end in time; that also records a test failure.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kExitDeadline);
  // Stays alive for the whole span; false as soon as it has ended.
  bool StaysAlive(std::chrono::milliseconds span);
  // The launcher's stderr so far, for failure messages.
  std::string Stderr() const;

 private:
  void Reap(int status);

  TempDir home_{"quenwick-e2e-home"};
  TempDir scratch_{"quenwick-e2e-scratch"};
  TempDir runtime_{"quenwick-e2e-runtime"};
  pid_t pid_ = -1;
  Clock::time_point started_at_;
  std::optional<int> exit_code_;
};

// --- External commands.
struct CommandResult {
  int status = -1;  // exit code, -1 when it timed out or could not start
  std::string out;  // stdout
};
// Runs argv[0] from PATH with the test's environment; kills it after `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = 10s);

// --- Windows, identified by the decimal X id that xdotool prints.
using WindowId = std::string;

struct Geometry {
  int x = 0;  // client area's top-left corner on the screen
  int y = 0;
  int width = 0;  // client size
  int height = 0;
};

// Visible top-level windows whose _NET_WM_PID is `pid`.
std::vector<WindowId> VisibleWindows(pid_t pid);
// Polls until a visible window of `pid` satisfies `accept` (any when empty).
std::optional<WindowId> WaitForWindow(pid_t pid,
                                      std::chrono::milliseconds deadline = kWindowDeadline,
                                      const std::function<bool(const WindowId&)>& accept = {});
std::optional<WindowId> WaitForWindowTitled(pid_t pid, const std::string& title,
                                            std::chrono::milliseconds deadline = kWindowDeadline);
std::string WindowTitle(const WindowId& id);
std::optional<Geometry> ClientGeometry(const WindowId& id);
// WM_NORMAL_HINTS' program-specified minimum and maximum sizes, when set.
struct SizeHints {
  std::optional<std::pair<int, int>> min;
  std::optional<std::pair<int, int>> max;
};
SizeHints NormalHints(const WindowId& id);
// _NET_WM_ALLOWED_ACTIONS as the window manager set it, e.g. "_NET_WM_ACTION_CLOSE".
std::vector<std::string> AllowedActions(const WindowId& id);
// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
std::optional<std::array<unsigned long, 5>> MotifHints(const WindowId& id);
std::pair<int, int> ScreenSize();
// Expects the client area centred on the screen, to within the window
// manager's frame, which sits mostly above the client area.
void ExpectCentred(const Geometry& client);
// Closes the window as a user does: activate it and press Alt+F4, which
// openbox turns into WM_DELETE_WINDOW. (xdotool windowclose destroys it.)
bool CloseLikeUser(const WindowId& id);
// Activates the window and presses `key` (xdotool key syntax).
bool PressKey(const WindowId& id, const std::string& key);

// --- Screenshots.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
  std::array<std::uint8_t, 3> At(int x, int y) const;
};
// A folder that outlives the test, for pictures a person may want to look at:
// $QUENWICK_E2E_ARTIFACTS, else quenwick-e2e-artifacts in the temp folder.
std::filesystem::path ArtifactDir();
// Saves the whole screen as PNG at `file` and loads it back.
std::optional<Image> Screenshot(const std::filesystem::path& file);

// --- A scripted HTTP/1.1 server on 127.0.0.1, one thread per connection.
struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before the answer
  bool never_answer = false;           // hold the connection open until the server stops
};

struct HttpRequest {
  std::string method;
  std::string target;
  Clock::time_point received;
  std::optional<Clock::time_point> answered;  // when the whole response was sent
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers GETs of `target` (path and query, as on the request line);
  // anything else gets a 404.
  void Serve(const std::string& target, HttpResponse response);
  std::string Url(const std::string& target) const;
  std::uint16_t port() const { return port_; }

  std::vector<HttpRequest> Requests() const;
  std::vector<HttpRequest> RequestsFor(const std::string& target) const;
  // Polls until `target` has been requested and answered (or, with
  // `answered` false, just received) or the deadline passes.
  std::optional<HttpRequest> WaitForRequest(
      const std::string& target, bool answered = true,
      std::chrono::milliseconds deadline = kExitDeadline) const;

 private:
  void AcceptLoop();
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, HttpResponse> routes_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quenwick::e2e
