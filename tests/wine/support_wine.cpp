/*
 * Runs a Windows launcher under Wine on Linux so that GoogleTest tests can check its windows,
 * games, files and processes. A test copies a template Wine prefix and a launcher folder, takes a
 * listing if it wants one, starts a run, and then reads back logs, window lists and changes.
 * Programs are started through one fork and exec helper, and short commands go through a wrapper
 * that captures their output under a deadline. State passes mostly through files in the test
 * folder and through /proc, so waiting is done by polling. The prefix and the folder must outlive
 * the run that uses them, because their destructors stop the Wine server and delete the files.
 */
#include "tests/wine/support_wine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/gui/support_options_server.h"

extern char** environ;

namespace quenwick::wine {
namespace {

// Reads errno at the moment of the call, so call it straight after the failure: a later library
// call could replace the reason. With errno at 0 the text is thrown alone.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// A file that cannot be opened reads as an empty string, not as an error. Callers count on that
// for logs not written yet and for /proc entries of processes that have just ended. Reading to the
// end of the stream also suits /proc files, whose reported size is 0.
std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here brings a failed open or a full disk to light, which the stream's destructor
  // would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// An unset variable and an empty one look the same, so setting an override to nothing gives the
// default back.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty fields are kept: "a", two tabs and "b" give three fields, and an empty text gives one
// empty field. Text that ends in the separator therefore ends in an empty field, which the callers
// drop by their own checks.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = text.find(separator, start);
    // For the last field cut is npos, and the huge count that results is clamped by substr to the
    // rest of the text.
    fields.push_back(text.substr(start, cut - start));
    if (cut == std::string::npos) return fields;
    start = cut + 1;
  }
}

// The process id keeps test processes that run side by side apart, and the random number keeps the
// calls within one process apart. The generator is shared between threads, hence the lock.
std::string RandomName(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000000);
}

// PATH lookup of a program without a slash.
fs::path FindProgram(const std::string& name) {
  // A name with a slash is tested as it stands and not looked up. In both cases an empty path
  // means that no executable was found.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  for (const auto& folder : Split(Getenv("PATH"), ':')) {
    // An empty PATH field means the current folder to a shell; here it is passed over.
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// --- Where things are. Each can be moved by an environment variable.

fs::path WindowsBuild() {
  // The environment variable and the macro share a name: the quoted one is read at run time, the
  // bare one is the path fixed when the tests were built.
  const std::string moved = Getenv("QUENWICK_WINDOWS_BUILD");
  return moved.empty() ? fs::path(QUENWICK_WINDOWS_BUILD) : fs::path(moved);
}

fs::path LauncherExe() { return WindowsBuild() / "quenwick.exe"; }

fs::path ToolsDir() {
  const std::string moved = Getenv("QUENWICK_WINE_TOOLS");
  return moved.empty() ? fs::path(QUENWICK_WINE_TOOLS) : fs::path(moved);
}

// The Linux build's cross-built copy, else the Windows build's.
fs::path Tool(const std::string& name) {
  // The second path is returned without a check that it exists; MissingForRuns makes that check
  // for the programs a run needs.
  const fs::path own = ToolsDir() / name;
  if (fs::exists(own)) return own;
  return WindowsBuild() / name;
}
fs::path FakeGame() { return Tool("quenwick-fake-game.exe"); }

// The stand-in WebView2 runtime the Windows build makes in its standin/ folder.
fs::path StandinDir() {
  const std::string moved = Getenv("QUENWICK_WEBVIEW2_STANDIN");
  return moved.empty() ? fs::path(QUENWICK_WEBVIEW2_STANDIN) : fs::path(moved);
}
// The two files go together: MissingStandin checks for both, and AddStandin copies both next to
// the launcher.
constexpr const char* kStandinFiles[] = {"WebView2Loader.dll", "standin-browser.exe"};
fs::path WindowLister() { return Tool("quenwick-window-list.exe"); }

// The 64-bit loader: Debian keeps wine64 out of PATH, in /usr/lib/wine.
fs::path Loader() {
  // The override is returned unchecked and wins over PATH, which wins over the fixed folders. An
  // empty path means that no loader was found.
  const std::string moved = Getenv("QUENWICK_WINE64");
  if (!moved.empty()) return moved;
  if (auto found = FindProgram("wine64"); !found.empty()) return found;
  for (const char* candidate :
       {"/usr/lib/wine/wine64", "/usr/lib64/wine/wine64", "/opt/wine-stable/bin/wine64"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// The server binary itself: the wineserver in PATH may be a script that adds
// options of its own.
fs::path Server() {
  const std::string moved = Getenv("QUENWICK_WINESERVER");
  if (!moved.empty()) return moved;
  const fs::path loader = Loader();
  if (!loader.empty()) {
    for (const char* name : {"wineserver64", "wineserver"}) {
      // Resolving links first leads to the folder of the real binary: a /usr/bin/wine64 that links
      // to /usr/lib/wine/wine64 makes the search look in /usr/lib/wine. canonical throws when the
      // loader's path does not exist.
      const fs::path beside = fs::canonical(loader).parent_path() / name;
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
  }
  return FindProgram("wineserver");
}

// The lock file, the half-made template and the test prefixes are all placed beside this folder.
// That keeps them on one filesystem, which the rename in EnsureTemplate and the hard links in
// Prefix both need.
fs::path TemplatePrefix() {
  const std::string moved = Getenv("QUENWICK_WINE_TEMPLATE");
  return moved.empty() ? fs::path(QUENWICK_WINE_TEMPLATE) : fs::path(moved);
}

// What a Wine process gets besides the test's environment, whatever the prefix.
std::vector<std::string> WineEnvironment(const fs::path& prefix) {
  // Naming the loader and the server makes Wine's own child processes use the same binaries as the
  // test. WINEDEBUG=-all silences Wine's debug messages, which would otherwise mix with the
  // launcher's output.
  return {"WINEPREFIX=" + prefix.string(),
          "WINELOADER=" + Loader().string(),
          "WINESERVER=" + Server().string(),
          "WINEDEBUG=-all",
          // No Mono or Gecko installer dialog.
          "WINEDLLOVERRIDES=mscoree,mshtml=",
          // Unix file names are UTF-8 for Wine only in a UTF-8 locale.
          "LC_ALL=C.UTF-8"};
}

// --- Processes.

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
  // Inherited entries whose name is among the changes are dropped, then the changes are appended:
  // DISPLAY=:0 with the change DISPLAY=:5 leaves only DISPLAY=:5. A change such as "DISPLAY="
  // leaves the variable set but empty; it does not remove it.
  std::vector<std::string> merged;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || name_of(change) == name_of(text);
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), changes.begin(), changes.end());
  return merged;
}

// What Spawn needs to start one child. The descriptors are borrowed: the caller keeps them open
// until Spawn returns and closes them itself.
struct SpawnRequest {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment
  fs::path cwd = "/";
  int stdout_fd = -1;  // else /dev/null
  int stderr_fd = -1;  // else /dev/null
  // Makes the child lead a process group numbered like its pid, so that ReapWithin can kill it
  // together with its descendants in that group.
  bool own_group = false;
  // An open descriptor of a network namespace for the child to enter; -1 leaves it in the
  // caller's.
  int net_namespace = -1;
  std::string resolv_conf{};  // bound over /etc/resolv.conf when not empty
};

// fork and exec; the child does only what is safe between the two.
pid_t Spawn(const SpawnRequest& request) {
  // The strings and pointer arrays are built before the fork, because another thread may hold the
  // allocator's lock at that moment and the child could then hang in its first allocation. The
  // copies give execve the writable pointers it asks for and must outlive the arrays.
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> env = request.env;
  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  const fs::path program = FindProgram(argv[0]);
  if (program.empty()) {
    // A program that is not found looks like a failed fork to the caller: -1, with a reason in
    // errno.
    errno = ENOENT;
    return -1;
  }
  const std::string program_text = program.string();
  const std::string cwd = request.cwd.string();
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 if the fork failed; only the child
  // goes on.
  if (pid != 0) return pid;
  if (request.own_group) ::setpgid(0, 0);
  // 126 stands for a failed preparation and 127 for a failed exec, as in a shell. The parent sees
  // either one only as an exit status.
  if (request.net_namespace >= 0 && ::setns(request.net_namespace, CLONE_NEWNET) != 0) _exit(126);
  // The order matters: first a mount namespace of the child's own, then all mounts in it made
  // private, then the bind. Without the middle step the bind could spread to the machine's own
  // /etc/resolv.conf.
  if (!request.resolv_conf.empty() &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount(request.resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
    _exit(126);
  }
  // Standard input is /dev/null for each child, so that no program can wait for a terminal. The
  // copying must come before the loop that closes everything from 3 up, since the sources may lie
  // there.
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(request.stdout_fd >= 0 ? request.stdout_fd : null_fd, 1);
  ::dup2(request.stderr_fd >= 0 ? request.stderr_fd : null_fd, 2);
  if (::chdir(cwd.c_str()) != 0) _exit(126);
  // No descriptor of the test beyond the three.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::execve(program_text.c_str(), argv_c.data(), env_c.data());
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // process.
  _exit(127);
}

// Polls for the child's end every 20 ms and returns its exit status, or 128 plus the signal's
// number: a child ended by signal 9 gives 137. At the timeout the child is killed and reaped, and
// the result is empty. A timeout of 0 still takes one look, so a child that has already ended
// reports its real status.
std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds timeout, bool group) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // Any other error, such as ECHILD for a child already reaped elsewhere, means that there is
    // nothing left to wait for or to kill.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // A negative pid addresses the whole group, which exists only for children spawned with
  // own_group. The pid is signalled as well, for a child that has not yet reached its setpgid.
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  // After SIGKILL the wait may block: it collects the child so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// --- The template prefix.

std::string WineVersion() {
  const auto result = RunCommand({Loader().string(), "--version"}, 20s);
  return result.out;
}

// Makes the template once: wineboot in a fresh folder beside it, then a
// rename, so that a half-made template is never used. Under an exclusive
// lock: test processes may run side by side.
void EnsureTemplate() {
  static std::once_flag once;
  // Kept for the life of the process, so that each later caller gets the same message at once and
  // the slow build is not tried again.
  static std::string failure;
  std::call_once(once, [] {
    const fs::path target = TemplatePrefix();
    // The stamp holds the version text of the Wine that made the template; a different version
    // makes the template again.
    const fs::path stamp = target / "quenwick-template";
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    const std::string lock_path = target.string() + ".lock";
    // The lock file lies beside the template, not in it, because the template's folder is deleted
    // and replaced while the lock is held. Closing the descriptor releases the lock.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      failure = "cannot lock " + lock_path + ": " + std::strerror(errno);
      if (lock >= 0) ::close(lock);
      return;
    }
    const std::string version = WineVersion();
    // Looked at only under the lock: another process may have finished the template while this one
    // waited.
    if (!fs::exists(stamp) || ReadWholeFile(stamp) != version) {
      const fs::path fresh = target.string() + ".new";
      // Clears what an interrupted earlier attempt may have left.
      fs::remove_all(fresh, error);
      // No display: nothing wineboot does needs one, and nothing can pop up.
      auto env = WineEnvironment(fresh);
      env.push_back("DISPLAY=");
      const auto boot = RunCommand({Loader().string(), "wineboot", "-i"}, 180s, env);
      // Stopping the server and waiting for its end leaves nobody writing to the prefix when it is
      // checked and renamed below.
      RunCommand({Server().string(), "-k"}, 20s, env);
      RunCommand({Server().string(), "-w"}, 20s, env);
      if (boot.status != 0 || !fs::exists(fresh / "system.reg") ||
          !fs::exists(fresh / ".update-timestamp")) {
        failure = "wineboot -i could not make the template prefix " + fresh.string() +
                  " (status " + std::to_string(boot.status) + ")";
      } else {
        // Written only once the checks have passed, so a folder that carries the stamp went
        // through the whole build.
        WriteWholeFile(fresh / "quenwick-template", version);
        // The old template must go first, since a folder cannot be renamed over one that is not
        // empty. This call's error needs no check of its own: the rename would then fail and set
        // the error tested below.
        fs::remove_all(target, error);
        fs::rename(fresh, target, error);
        if (error) failure = "cannot move the template prefix into place: " + error.message();
      }
    }
    ::close(lock);
  });
  // Thrown outside call_once: an exception inside would leave the flag unset and make the next
  // caller run the build again.
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace

// --- OwnDisplay.

OwnDisplay::OwnDisplay() {
  // Each failure leaves its reason in error_ and returns early. DISPLAY is changed only in the
  // last step, so an empty error_ also tells the destructor that there is a DISPLAY to put back.
  for (const char* tool : {"Xvfb", "openbox", "xprop"}) {
    if (FindProgram(tool).empty()) {
      error_ = std::string(tool) + " is missing: no display of the test's own";
      return;
    }
  }
  // Xvfb picks a free display itself and writes its number to the pipe.
  int fds[2];
  // Close-on-exec keeps both ends out of programs started elsewhere in the meantime. The copy that
  // dup2 makes for Xvfb at descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // "-displayfd 1" and stdout_fd belong together: the number arrives through the child's standard
  // output. The parent then closes its own write end, so that an Xvfb that dies shows up as end of
  // file.
  xvfb_ = Spawn(SpawnRequest{.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24",
                                      "-nolisten", "tcp"},
                             .env = MergedEnvironment({}),
                             .stdout_fd = fds[1]});
  ::close(fds[1]);
  std::string number;
  // One deadline of 30 s covers both Xvfb and openbox.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (xvfb_ > 0 && std::chrono::steady_clock::now() < deadline) {
    // Reads one byte at a time up to the line end, so "99" and a newline give "99". The poll of
    // 100 ms lets the loop see the deadline even when nothing arrives.
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  // Covers a failed spawn, an Xvfb that ended early and one that wrote nothing in time.
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  const std::string display = ":" + number;
  window_manager_ = Spawn(SpawnRequest{.argv = {"openbox", "--sm-disable"},
                                       .env = MergedEnvironment({"DISPLAY=" + display})});
  // openbox can take seconds to come up on a busy machine.
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    // A window manager that follows the desktop conventions sets this property on the root window;
    // xprop prints "window id" only when it is there.
    const auto check = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s,
                                  {"DISPLAY=" + display});
    managed = check.out.find("window id") != std::string::npos;
    if (!managed) std::this_thread::sleep_for(50ms);
  }
  if (!managed) {
    error_ = "openbox did not start on " + display;
    return;
  }
  // previous_ stays empty when DISPLAY was not set, so that the destructor removes the variable
  // instead of setting it to an empty text.
  if (const char* before = std::getenv("DISPLAY")) previous_ = before;
  ::setenv("DISPLAY", display.c_str(), 1);
}

OwnDisplay::~OwnDisplay() {
  if (error_.empty()) {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // The window manager goes before the display it is connected to. These processes are stopped
  // even when the constructor gave up halfway.
  for (const pid_t pid : {window_manager_, xvfb_}) {
    // The -1 of a failed Spawn must not reach kill, where it means every process the caller may
    // signal.
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    // Gives the process 5 s to end by itself before SIGKILL. No group is killed, since these two
    // were started without own_group.
    ReapWithin(pid, 5s, false);
  }
}

// Returns the first thing that stands in the way of a run as a sentence for the test's message, or
// an empty string when all is ready. The checks of files come before those that need the display.
std::string MissingForRuns() {
  if (Loader().empty()) {
    return "wine64 not found (not in PATH nor /usr/lib/wine); install wine64 or set "
           "QUENWICK_WINE64";
  }
  if (Server().empty()) return "wineserver not found; set QUENWICK_WINESERVER";
  if (!fs::exists(LauncherExe())) {
    return LauncherExe().string() +
           " is missing: build the Windows launcher first (or set QUENWICK_WINDOWS_BUILD)";
  }
  if (!fs::exists(FakeGame()) || !fs::exists(WindowLister())) {
    return "the fake game or the window lister is missing from " + ToolsDir().string() +
           " and " + WindowsBuild().string() +
           " (x86_64-w64-mingw32-g++-posix was not found when the build was configured)";
  }
  if (Getenv("DISPLAY").empty()) {
    return "no X display: run the suite under scripts/with-display";
  }
  for (const char* tool : {"wmctrl", "xprop"}) {
    if (FindProgram(tool).empty()) return std::string(tool) + " is missing";
  }
  // The window manager may still be starting on a busy machine: give it time.
  static const CommandResult check = [] {
    CommandResult result;
    for (int i = 0; i < 100; ++i) {
      result = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
      if (result.out.find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return result;
  }();
  // A nonzero status means that xprop could not open the display; status 0 without "window id"
  // means that the display works but has no window manager.
  if (check.status != 0) return "the X display " + Getenv("DISPLAY") + " does not open";
  if (check.out.find("window id") == std::string::npos) {
    return "no window manager on " + Getenv("DISPLAY") +
           ": without one every hidden Wine window stalls for 2 s; run under "
           "scripts/with-display with QUENWICK_OWN_XVFB=1";
  }
  return "";
}

// Relies on Wine's usual Z: drive, which stands for the Unix root. "/tmp/a/../b/" is normalized to
// "/tmp/b/" and becomes "Z:\tmp\b"; the root itself keeps its backslash and becomes "Z:\".
std::string WindowsPath(const fs::path& unix_path) {
  std::string text = fs::absolute(unix_path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  if (text.size() > 1 && text.back() == '\\') text.pop_back();
  return "Z:" + text;
}

// Captures standard output only; standard error goes to /dev/null. Entries in env replace the
// test's own variables of the same name.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env) {
  CommandResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  // The parent's copy of the write end is closed right after the spawn. While it stayed open, the
  // read below could not reach end of file.
  SpawnRequest request{.argv = argv, .env = MergedEnvironment(env), .stdout_fd = pipe_fds[1]};
  const pid_t pid = Spawn(request);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  // Read until EOF or the deadline; a child that leaves the pipe to a
  // daemon of its own (wine does) must not hold us past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  // The loop reads as long as there is data. Only when the pipe is empty does it ask whether the
  // child has ended, then whether the time is up, and then it sleeps.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // End of file means that no process holds the write end any more; the child itself may still
    // be running.
    if (n == 0) break;
    int status = 0;
    // The child is reaped here, so this branch must return: a second wait for the same pid would
    // fail.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Ended: take what is left, without waiting for other writers.
      while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(pipe_fds[0]);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(pipe_fds[0]);
  // EOF with the child still running, or the deadline passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The child gets what remains of the time: with a timeout of 5 s and end of file after 2 s, that
  // is 3 s. Past the deadline the rest is negative and counts as 0, so ReapWithin looks once and
  // then kills. Only the child itself is killed, so a server it left in the background lives on.
  result.status = ReapWithin(pid, std::max(left, 0ms), false).value_or(-1);
  return result;
}

// --- DesktopWindow and Prefix.

bool DesktopWindow::HasChildText(const std::string& text) const {
  for (const auto& child : children) {
    const std::size_t equals = child.find('=');
    if (equals != std::string::npos && child.substr(equals + 1) == text) return true;
  }
  return false;
}

// Gives each test a prefix of its own without the slow wineboot. It lies beside the template
// because hard links cannot cross filesystems. The server is started last, once the files it loads
// are in place.
Prefix::Prefix() {
  EnsureTemplate();
  const fs::path from = TemplatePrefix();
  path_ = from.parent_path() / "wine-prefixes" / RandomName("prefix-");
  fs::create_directories(path_);
  // drive_c is only read: links to the template's files. The registry files
  // and the stamp are rewritten in place, so they are copies; without the
  // stamp Wine updates the prefix again, which takes seconds.
  fs::copy(from / "drive_c", path_ / "drive_c",
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::copy_symlinks);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.path().extension() == ".reg") fs::copy_file(entry.path(), path_ / entry.path().filename());
  }
  // Copied by name, because the loop above takes only files that end in .reg.
  fs::copy_file(from / ".update-timestamp", path_ / ".update-timestamp");
  // The drive letters are symbolic links, and Wine's c: is a relative one to ../drive_c. Copying
  // the links as links makes c: lead into this prefix and not into the template.
  fs::copy(from / "dosdevices", path_ / "dosdevices",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // One server for the prefix's whole life. Started by the first launcher,
  // it would begin to shut down 3 s after the last Windows program of a run
  // ended (desktop and services told to go, then every process killed), and
  // a launcher started meanwhile, by the next row of a table, would find no
  // desktop for its window, or be killed outright.
  RunCommand({Server().string(), "-p"}, 20s, Environment());
}

// The server has to end before the folder is deleted, or it could write files back into it.
// Deleting the hard links leaves the template's files alone, and the error code keeps the
// destructor from throwing.
Prefix::~Prefix() {
  KillServer();
  std::error_code error;
  fs::remove_all(path_, error);
}

void Prefix::KillServer() const {
  // Without this the server lingers for seconds after the last process, and
  // the prefix's helper processes with it.
  RunCommand({Server().string(), "-k"}, 10s, Environment());
  // -k only tells the server to end; -w returns once it has, so that the prefix can be deleted
  // right afterwards.
  RunCommand({Server().string(), "-w"}, 10s, Environment());
}

std::vector<std::string> Prefix::Environment() const { return WineEnvironment(path_); }

// Links are left out so that one user's folder is not visited twice under two names. When the
// users folder cannot be opened the list is empty.
std::vector<fs::path> Prefix::UserFolders() const {
  std::vector<fs::path> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path_ / "drive_c" / "users", error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) folders.push_back(entry.path());
  }
  return folders;
}

std::vector<fs::path> Prefix::BrowserDataFolders() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& user : UserFolders()) {
    // Both places where a Windows user's temporary folder can lie are searched. One that does not
    // exist gives an empty loop through the error code.
    for (const fs::path& temp : {user / "Temp", user / "AppData" / "Local" / "Temp"}) {
      for (const auto& entry : fs::directory_iterator(temp, error)) {
        // rfind with position 0 can match only at the start, so this is a test for the prefix of
        // the name.
        if (entry.path().filename().string().rfind("quenwick-webview2-", 0) == 0) {
          found.push_back(entry.path());
        }
      }
    }
  }
  return found;
}

// These are the lasting profile folders, unlike the temporary ones of BrowserDataFolders. Loose
// files next to them are not counted.
std::vector<fs::path> Prefix::ProfileFolders() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& user : UserFolders()) {
    const fs::path profiles = user / "AppData" / "Local" / "Quenwick" / "WebView2";
    for (const auto& entry : fs::directory_iterator(profiles, error)) {
      if (entry.is_directory(error)) found.push_back(entry.path());
    }
  }
  return found;
}

// Has the window lister program act on one window, named by a handle as DesktopWindows reports it.
// Its answer comes back without carriage returns, so that tests can compare it with plain line
// ends.
std::string Prefix::EndSession(const std::string& handle, bool ending, bool close_app) const {
  std::vector<std::string> argv = {Loader().string(), WindowLister().string(), "end-session",
                                   handle, ending ? "1" : "0"};
  if (close_app) argv.push_back("closeapp");
  const auto result = RunCommand(argv, 30s, Environment());
  std::string out = result.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

// argv begins with the Windows program; the loader is put in front here. The caller's variables
// are added after the prefix's own.
CommandResult Prefix::Run(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout) const {
  std::vector<std::string> command = {Loader().string()};
  command.insert(command.end(), argv.begin(), argv.end());
  auto changes = Environment();
  changes.insert(changes.end(), env.begin(), env.end());
  return RunCommand(command, timeout, changes);
}

// Starts the window lister inside the prefix and parses one window a line: handle, pid, class and
// title, then one field for each child, all separated by tabs.
std::vector<DesktopWindow> Prefix::DesktopWindows() const {
  const auto result = RunCommand({Loader().string(), WindowLister().string()}, 20s, Environment());
  std::vector<DesktopWindow> windows;
  for (auto line : Split(result.out, '\n')) {
    // The lister's stdout is a Windows console's: lines end in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fields = Split(line, '\t');
    // Drops the empty text after the last line end, and any line that is not a window's.
    if (fields.size() < 4) continue;
    DesktopWindow window{.handle = fields[0],
                         .pid = std::atol(fields[1].c_str()),
                         .window_class = fields[2],
                         .title = fields[3],
                         .children = {}};
    window.children.assign(fields.begin() + 4, fields.end());
    windows.push_back(window);
  }
  return windows;
}

// Looks at least once, even with a deadline of 0. Each look starts a Wine program that may take up
// to 20 s, so the call can return later than the deadline.
std::optional<DesktopWindow> Prefix::WaitForDesktopWindow(
    const std::function<bool(const DesktopWindow&)>& accept,
    std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    for (const auto& window : DesktopWindows()) {
      if (accept(window)) return window;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// --- Folder.

Folder::Folder(const std::string& name) {
  // The launcher gets a named folder inside a unique one. The game log and the captured output go
  // in the outer folder, so that they do not turn up beside the launcher.
  root_ = fs::temp_directory_path() / RandomName("quenwick-wine-");
  dir_ = root_ / name;
  fs::create_directories(dir_);
  fs::copy_file(LauncherExe(), exe());
}

Folder::~Folder() {
  std::error_code error;
  fs::remove_all(root_, error);
}

// Each line gets the ending, the last one included, so a test can choose between LF and CR LF.
void Folder::WriteIni(const Ini& ini, const std::string& eol) const {
  std::string bytes;
  for (const auto& line : ini.Lines()) bytes += line + eol;
  WriteFile("tavro.ini", bytes);
}

// relative may name subfolders, which are made as needed; a file already there is replaced.
fs::path Folder::WriteFile(const std::string& relative, const std::string& bytes) const {
  const fs::path file = dir_ / relative;
  fs::create_directories(file.parent_path());
  WriteWholeFile(file, bytes);
  return file;
}

fs::path Folder::AddGame(const std::string& relative) const {
  const fs::path file = dir_ / relative;
  fs::create_directories(file.parent_path());
  fs::copy_file(FakeGame(), file, fs::copy_options::overwrite_existing);
  return file;
}

// The path is given in Windows form because a program under Wine opens it. It must stay the same
// file that GameStarts reads.
std::string Folder::GameLogVariable() const {
  return "QUENWICK_WINE_GAME_LOG=" + WindowsPath(root_ / "game.log");
}

// One line of seven tab-separated fields stands for one start of a game. A line that is still
// short of fields is skipped and picked up by a later call; before the log exists the result is
// empty.
std::vector<GameStart> Folder::GameStarts() const {
  std::vector<GameStart> starts;
  for (const auto& line : Split(ReadWholeFile(root_ / "game.log"), '\n')) {
    const auto fields = Split(line, '\t');
    if (fields.size() != 7) continue;
    // The number is taken as nanoseconds since the epoch of Clock, which makes it comparable with
    // the launcher's started_at_.
    const auto time = [](const std::string& ns) {
      return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(std::atoll(ns.c_str()))));
    };
    const GameStart start{.command_line = fields[0],
                          .cwd = fields[1],
                          .exe = fields[2],
                          .pid = std::atol(fields[3].c_str()),
                          .at = time(fields[4]),
                          .error_mode = std::strtoul(fields[5].c_str(), nullptr, 10),
                          .opened_at = time(fields[6])};
    starts.push_back(start);
  }
  return starts;
}

// The pause gives a start nobody expects the time to reach the log; without it a test for "no more
// than one game" could pass too early.
std::vector<GameStart> Folder::SettledGameStarts() const {
  std::this_thread::sleep_for(kSettleTime);
  return GameStarts();
}

// Returns what is there once count is reached or the time is up, so the result can be shorter or
// longer than count. The caller must check its size.
std::vector<GameStart> Folder::WaitForGameStarts(std::size_t count,
                                                 std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto starts = GameStarts();
    if (starts.size() >= count || std::chrono::steady_clock::now() >= end) return starts;
    std::this_thread::sleep_for(50ms);
  }
}

void Folder::AddStandin(const std::string& script) const {
  for (const char* name : kStandinFiles) {
    fs::copy_file(StandinDir() / name, dir_ / name, fs::copy_options::overwrite_existing);
  }
  WriteFile("webview2-standin.txt", script);
}

std::string Folder::StandinLog() const { return ReadWholeFile(dir_ / "webview2-standin.log"); }

// Searches the whole test folder, subfolders included, for files of this one name; an empty result
// means that there are none.
std::vector<fs::path> Folder::GamesWithoutEnvironment() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root_, error)) {
    if (entry.path().filename() == "game-no-env.log") found.push_back(entry.path());
  }
  return found;
}

// --- Windows on the display.

std::vector<XWindow> ManagedWindows() {
  // wmctrl -lp: id, desktop, pid, client machine, then the title.
  const auto result = RunCommand({"wmctrl", "-lp"}, 5s, {"LC_ALL=C.UTF-8"});
  std::vector<XWindow> windows;
  for (const auto& line : Split(result.out, '\n')) {
    std::istringstream in(line);
    std::string id, desktop, pid, machine;
    // Skips the empty text after the last line end and any line without the four leading fields.
    if (!(in >> id >> desktop >> pid >> machine)) continue;
    std::string title;
    std::getline(in, title);
    // getline starts at the blank after the machine's name, so the leading blanks are cut off. A
    // window without a title gives an empty string.
    const std::size_t start = title.find_first_not_of(' ');
    title = start == std::string::npos ? "" : title.substr(start);
    windows.push_back({id, static_cast<pid_t>(std::atol(pid.c_str())), title});
  }
  return windows;
}

// -i makes wmctrl take the text as a window id and not as part of a title. True means that the
// request was sent; the program may still keep its window open.
bool CloseWindow(const XWindow& window) {
  return RunCommand({"wmctrl", "-i", "-c", window.id}, 5s).status == 0;
}

std::string Describe(const std::vector<XWindow>& windows) {
  std::string text;
  for (const auto& w : windows) {
    text += "  " + w.id + " pid " + std::to_string(w.pid) + " [" + w.title + "]\n";
  }
  return text.empty() ? "  (none)\n" : text;
}

// Puts position, size, frame and state in one line, so that two placements can be compared as
// text. An empty string means that xwininfo could not read the window.
std::string Placement(const XWindow& window) {
  const auto info = RunCommand({"xwininfo", "-id", window.id}, 5s);
  if (info.status != 0) return "";
  // Takes the first word after the label, or "?" when the label is absent. The search minds
  // capitals, so "Width:" does not stop at xwininfo's "Border width:".
  const auto number = [&](const std::string& label) -> std::string {
    const std::size_t at = info.out.find(label);
    if (at == std::string::npos) return "?";
    std::istringstream in(info.out.substr(at + label.size()));
    std::string value;
    in >> value;
    return value;
  };
  // xprop prints "NAME(TYPE) = value", and what follows the equals sign is kept: "= 1, 1, 20, 5"
  // gives "1, 1, 20, 5". A property that is not set has no equals sign and reads as "none".
  const auto property = [&](const char* name) {
    std::string out = RunCommand({"xprop", "-id", window.id, name}, 5s).out;
    const std::size_t equals = out.find('=');
    out = equals == std::string::npos ? "none" : out.substr(equals + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  };
  return "x=" + number("Absolute upper-left X:") + " y=" + number("Absolute upper-left Y:") +
         " w=" + number("Width:") + " h=" + number("Height:") +
         " frame=" + property("_NET_FRAME_EXTENTS") + " state=" + property("_NET_WM_STATE");
}

std::string Describe(const std::vector<DesktopWindow>& windows) {
  std::string text;
  for (const auto& w : windows) {
    text += "  " + w.handle + " pid " + std::to_string(w.pid) + " " + w.window_class + " [" +
            w.title + "]";
    for (const auto& child : w.children) text += " {" + child + "}";
    text += '\n';
  }
  return text.empty() ? "  (none)\n" : text;
}

// --- LauncherRun.

namespace {

// Whether the process runs in the Wine prefix `prefix`, by its environment. A
// process gone before its window was seen cannot tell, and is taken as
// another test's: what matters here (a dialog) stays up, and its process with it.
bool InPrefix(pid_t pid, const fs::path& prefix) {
  const std::string environment = ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
  for (const auto& entry : Split(environment, '\0')) {
    // 11 is the length of "WINEPREFIX=". The rest must equal the path exactly as WineEnvironment
    // wrote it, so both sides have to use the same spelling.
    if (entry.rfind("WINEPREFIX=", 0) == 0) return entry.substr(11) == prefix.string();
  }
  return false;
}

}  // namespace

// The windows already up are noted before the launcher starts, so that Watch reports only new
// ones. The thread starts last: an exception after it would destroy a joinable thread and end the
// whole test program.
LauncherRun::LauncherRun(const Prefix& prefix, const Folder& folder, const RunOptions& options)
    : prefix_(prefix.path()) {
  for (const auto& window : ManagedWindows()) before_.insert({window.id, window.pid});
  // Lies beside the launcher's folder and not in it. ListRunFiles leaves it out by the start of
  // its name, so the two must change together.
  output_ = folder.path().parent_path() / RandomName("wine-output-");
  const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Fail("cannot open " + output_.string());
  auto changes = prefix.Environment();
  changes.push_back(folder.GameLogVariable());
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  const fs::path exe = options.exe.empty() ? folder.exe() : options.exe;
  // Unless the test passes its own stderr_fd, both streams share one descriptor and keep their
  // order in the file. The group of its own lets a timeout kill what the launcher started along
  // with it.
  SpawnRequest request{.argv = {Loader().string(), exe.string()},
                       .env = MergedEnvironment(changes),
                       .cwd = options.cwd,
                       .stdout_fd = out,
                       .stderr_fd = options.stderr_fd >= 0 ? options.stderr_fd : out,
                       .own_group = true,
                       .net_namespace = options.net_namespace,
                       .resolv_conf = options.resolv_conf.string()};
  // Taken just before the fork, so that times measured from here include the start of the loader.
  started_at_ = Clock::now();
  pid_ = Spawn(request);
  ::close(out);
  if (pid_ < 0) Fail("cannot start " + Loader().string());
  watcher_ = std::thread([this] { Watch(); });
}

// The thread is joined first, since it uses this object's members.
LauncherRun::~LauncherRun() {
  stop_watch_ = true;
  if (watcher_.joinable()) watcher_.join();
  // exit_code_ tells whether the pid was already reaped; such a pid may belong to another process
  // by now and must not be signalled.
  if (!exit_code_ && pid_ > 0) ReapWithin(pid_, 0ms, true);
  std::error_code error;
  fs::remove(output_, error);
}

// Looks at the display about every 100 ms, so a window that opens and closes between two looks can
// be missed. A window is recorded again when its title changes, which is why FinishAdRun counts
// ids and not entries.
void LauncherRun::Watch() {
  std::set<std::pair<std::string, std::string>> known;
  while (!stop_watch_) {
    for (const auto& window : ManagedWindows()) {
      // The pid is compared along with the id, because X can hand the id of a closed window to a
      // new one.
      if (before_.count({window.id, window.pid}) != 0) continue;
      // Noted before the prefix is looked up, so that another test's window costs one read of
      // /proc for each of its titles and not one at each look.
      if (!known.insert({window.id, window.title}).second) continue;
      // Wine runs of other tests may share the display: only this prefix's count.
      if (window.pid != pid_ && !InPrefix(window.pid, prefix_)) continue;
      // Held only for the append and not during wmctrl, so that WindowsSeen does not have to wait
      // for a command.
      std::lock_guard<std::mutex> lock(seen_mutex_);
      seen_.push_back(window);
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<XWindow> LauncherRun::WindowsSeen() const {
  std::lock_guard<std::mutex> lock(seen_mutex_);
  return seen_;
}

// waitpid hands out the status once and frees the pid, so it is stored at that moment and later
// calls answer from exit_code_.
bool LauncherRun::Running() {
  if (exit_code_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// A launcher that outlives the timeout is killed with its group, the test is marked as failed and
// the result is empty. Calls after that return the stored -1.
std::optional<int> LauncherRun::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto code = ReapWithin(pid_, timeout, true);
  if (!code) {
    ADD_FAILURE() << "the launcher was still running after " << timeout.count()
                  << " ms and was killed; its output:\n"
                  << Output();
  }
  exit_code_ = code.value_or(-1);  // killed counts as ended: the destructor leaves it
  return code;
}

std::string LauncherRun::Output() const { return ReadWholeFile(output_); }

// Only windows of the launcher's own process count here, whereas WindowsSeen also has those of
// other processes in the prefix.
std::vector<XWindow> LauncherRun::Windows() const {
  std::vector<XWindow> own;
  for (const auto& window : ManagedWindows()) {
    if (window.pid == pid_) own.push_back(window);
  }
  return own;
}

// An empty accept takes the first window of the launcher. At least one look is made, even with a
// deadline of 0.
std::optional<XWindow> LauncherRun::WaitForWindow(const std::function<bool(const XWindow&)>& accept,
                                          std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    for (const auto& window : Windows()) {
      if (!accept || accept(window)) return window;
    }
    std::this_thread::sleep_for(30ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// program is searched for in the whole command line, so a process that only has it among its
// arguments is found too.
std::vector<pid_t> Prefix::Processes(const std::string& program) const {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    // Names in /proc that are not numbers give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string command_line = ReadWholeFile(base + "/cmdline");
    if (command_line.find(program) == std::string::npos) continue;
    // A zombie is gone in all but its entry.
    const std::string stat = ReadWholeFile(base + "/stat");
    // The stat line reads "pid (name) state ...", and the name may itself hold a bracket, so the
    // last one counts: in "42 (a) b) S 1" it is at 8 and the state at 10. An empty text, from a
    // process that has just ended, is skipped as well.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
        stat[close + 2] == 'X') {
      continue;
    }
    if (InPrefix(pid, path_)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// --- The stand-in.

std::string MissingStandin() {
  // Follows MissingForRuns: an empty string when all is there, else a sentence that names the
  // first gap.
  for (const char* name : kStandinFiles) {
    if (!fs::exists(StandinDir() / name)) {
      return (StandinDir() / name).string() +
             " is missing: build the Windows build's stand-in WebView2 runtime "
             "(cmake --build build-windows), or set QUENWICK_WEBVIEW2_STANDIN";
    }
  }
  return "";
}

std::vector<std::string> ForbiddenLines(const std::string& standin_log) {
  std::vector<std::string> found;
  for (const auto& line : Split(standin_log, '\n')) {
    // The first word whole in capitals, two letters at least.
    std::size_t letters = 0;
    while (letters < line.size() && line[letters] >= 'A' && line[letters] <= 'Z') ++letters;
    // "ERROR: x" and "FAIL" are reported; "A page" has one capital only, and "URLs" goes on in a
    // small letter, so neither counts.
    if (letters >= 2 && (letters == line.size() || line[letters] == ' ' || line[letters] == ':')) {
      found.push_back(line);
    }
  }
  return found;
}

// Counts occurrences and not lines: two on one line count as two. The search goes on one character
// further, so overlapping ones count too, as "aa" does twice in "aaa".
std::size_t CountLines(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Looks until nothing is left or the grace is over, and reports only the last look. An empty
// string means that the browser ended and its temporary folders are gone.
std::string BrowserLeftovers(const Prefix& prefix, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::string left;
    for (const pid_t pid : prefix.Processes("standin-browser.exe")) {
      left += "the browser process " + std::to_string(pid) + " is alive\n";
    }
    for (const auto& folder : prefix.BrowserDataFolders()) {
      left += "the user data folder " + folder.string() + " is left\n";
    }
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(50ms);
  }
}

// Makes the checks common to runs that show an ad, in the order they become valid: first the exit,
// then what must be gone after it. The checks do not stop the test, and the starts are returned
// for the caller to count.
std::vector<GameStart> FinishAdRun(LauncherRun& run, const Prefix& prefix, const Folder& folder,
                                   std::size_t games,
                                   const std::function<bool(const XWindow&)>& expected) {
  EXPECT_EQ(run.WaitExit(), 0) << run.Output();
  EXPECT_EQ(BrowserLeftovers(prefix, 1s), "") << "a second after the launcher ended";
  // The runtime's default, the exe's name + ".WebView2", would be the game's folder.
  const fs::path beside_exe = folder.exe().string() + ".WebView2";
  EXPECT_FALSE(fs::exists(beside_exe)) << "the browser's profile in the game's folder";
  const auto log = folder.StandinLog();
  EXPECT_TRUE(ForbiddenLines(log).empty()) << "the stand-in's log:\n" << log;
  // Ids are gathered in a set because Watch records a window once for each title it has had.
  std::set<std::string> own;
  std::vector<XWindow> others;
  for (const auto& window : run.WindowsSeen()) {
    if (window.pid == run.pid()) {
      own.insert(window.id);
    } else if (!expected || !expected(window)) {
      others.push_back(window);
    }
  }
  EXPECT_LE(own.size(), 1u) << Describe(run.WindowsSeen());
  EXPECT_TRUE(others.empty()) << "other windows came up:\n" << Describe(others);
  // A game opened before the end shows within a second; a second game would
  // have come with the first.
  if (games > 0) folder.WaitForGameStarts(games, kExitDeadline);
  // With games expected, a surplus one gets another 300 ms to appear. With none expected there was
  // nothing to wait for above, so the pause is a full second.
  std::this_thread::sleep_for(games > 0 ? 300ms : 1s);
  return folder.GameStarts();
}

// --- PageServer.

PageServer::~PageServer() {
  // Loop sees the flag within about 100 ms when it is idle. The socket is closed only after the
  // join, since the thread still uses the descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Returns an empty string once the server listens, else the reason. Call it once for each object.
std::string PageServer::Start(std::string body) {
  body_ = std::move(body);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one, which getsockname writes back into the same
  // structure. Tests running side by side therefore do not compete for a port.
  in.sin_port = 0;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in), &size) != 0) {
    return std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
  }
  port_ = ntohs(in.sin_port);
  thread_ = std::thread([this] { Loop(); });
  return "";
}

// Stores the whole reply for one target. Loop reads this map without a lock, so redirects have to
// be added before Start.
void PageServer::Redirect(const std::string& target, int status, const std::string& location) {
  const std::string body = "moved";
  redirects_[target] =
      "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
      "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
}

// Meaningful only after Start, which learns the port. target has to bring its leading slash.
std::string PageServer::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void PageServer::Loop() {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                             body_;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short wait lets the loop notice stop_ when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One request at a time is all a page needs: read its head, answer, close.
    const std::string head = e2e::ReadRequestHead(fd);
    // In "GET /a HTTP/1.1" the first blank is at 3, so the target starts at 4 and ends before the
    // blank at 6: "/a". Without any blank, npos + 1 wraps to 0 and the whole head is looked up.
    const std::size_t from = head.find(' ') + 1;
    const auto redirect = redirects_.find(head.substr(from, head.find(' ', from) - from));
    const std::string& reply = redirect != redirects_.end() ? redirect->second : answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer goes out, so a client that has its page is already in the list.
      requests_.push_back(Clock::now());
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return; the SIGPIPE it replaces would end the test program.
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

std::vector<Clock::time_point> PageServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Like WaitForGameStarts: the result may hold fewer than count when the time runs out.
std::vector<Clock::time_point> PageServer::WaitForRequests(
    std::size_t count, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto requests = Requests();
    if (requests.size() >= count || std::chrono::steady_clock::now() >= end) return requests;
    std::this_thread::sleep_for(20ms);
  }
}

// --- Listings.

Listing ListFiles(const fs::path& root, const std::string& label,
                  const std::function<bool(const fs::path&)>& skip) {
  // Maps label plus relative path to a text that changes when the file does, ready for Changes.
  // skip receives paths relative to root.
  Listing listing;
  const auto add = [&](const std::string& key, const fs::path& path) {
    struct stat st;
    // lstat describes a link itself and not its target. An entry that disappeared since it was
    // listed is left out.
    if (::lstat(path.c_str(), &st) != 0) return;
    // A folder by its name alone: its times move with any file made and
    // removed in it again, which the entries below tell better.
    if (S_ISDIR(st.st_mode)) {
      listing[key] = "folder";
      return;
    }
    const char* type = S_ISLNK(st.st_mode) ? "link" : "file";
    listing[key] = std::string(type) + " size " + std::to_string(st.st_size) + " mtime " +
                   std::to_string(std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  };
  add(label + "/.", root);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), root, error);
    if (skip && skip(relative)) {
      // Skipping a folder skips its contents too; without this the walk would still go into it.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    add(label + "/" + relative.string(), it->path());
  }
  return listing;
}

Listing ListRunFiles(const Prefix& prefix, const Folder& folder) {
  // The harness's own files: the game log directly in the test folder, and the launcher's captured
  // output wherever it lies.
  const auto skip_own = [](const fs::path& relative) {
    const std::string name = relative.filename().string();
    return relative == "game.log" || name.rfind("wine-output-", 0) == 0;
  };
  const auto skip_profile = [](const fs::path& relative) {
    return relative == fs::path("AppData") / "Local" / "Quenwick";
  };
  Listing listing = ListFiles(folder.root(), "test folder", skip_own);
  for (const auto& user : prefix.UserFolders()) {
    // The user's name is part of the label, so the entries of two users cannot collide in the
    // merge, which would keep only the first.
    listing.merge(ListFiles(user, "users/" + user.filename().string(), skip_profile));
  }
  return listing;
}

// One line for each difference, and an empty string when the listings are equal. A renamed file
// shows as one removed and one added.
std::string Changes(const Listing& before, const Listing& after) {
  std::string out;
  for (const auto& [key, stamp] : before) {
    const auto found = after.find(key);
    if (found == after.end()) {
      out += "removed " + key + "\n";
    } else if (found->second != stamp) {
      out += "changed " + key + " (" + stamp + " -> " + found->second + ")\n";
    }
  }
  for (const auto& [key, stamp] : after) {
    if (before.count(key) == 0) out += "added " + key + " (" + stamp + ")\n";
  }
  return out;
}

// --- SilentLoopback.

SilentLoopback::SilentLoopback() {
  // Network namespaces belong to threads, hence thread-self. This descriptor is the way back once
  // the thread has moved to the new namespace.
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    error_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    ::close(own);
    return;
  }
  // The open descriptor keeps the new namespace alive after this thread has left it, so that Spawn
  // can enter it later.
  fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // Loopback up, and the kernel told not to answer echo requests.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // The structure is zeroed and the last byte left alone, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts down in a new namespace. The flags are read first and written back with IFF_UP
  // added, so that the others keep their values.
  const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  if (sock >= 0) ::close(sock);
  bool silenced = false;
  {
    // /proc/sys/net shows the settings of the calling thread's namespace. This must happen before
    // the setns below, or it would change the machine's own setting.
    std::ofstream knob("/proc/sys/net/ipv4/icmp_echo_ignore_all");
    knob << "1\n";
    silenced = static_cast<bool>(knob.flush());
  }
  if (::setns(own, CLONE_NEWNET) != 0) {
    // This thread would stay in the new namespace: nothing else can work.
    std::abort();
  }
  ::close(own);
  // Judged only after the thread is back in its own namespace. Setting fd_ to -1 also keeps the
  // destructor from closing the descriptor a second time.
  if (fd_ < 0 || !up || !silenced) {
    error_ = "cannot bring up loopback or silence echo in the new namespace";
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

SilentLoopback::~SilentLoopback() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitForLog(const Folder& folder, const std::string& text,
                std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (folder.StandinLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

}  // namespace quenwick::wine
