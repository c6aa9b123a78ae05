// The real binary where the player's machine lacks something: WebKit, an X
// display, any display, the right to send ICMP; and a double start. In each
// the player reaches the game (or, for the second launcher, nothing happens).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/support_e2e.h"
#include "tests/gui/support_options_server.h"

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The GET requests an options server saw; a stand-in connection of the probe
// sends no request.
std::vector<std::string> Gets(const OptionsServer& server) {
  std::vector<std::string> gets;
  for (const auto& line : server.Requests()) {
    if (line.rfind("GET ", 0) == 0) gets.push_back(line);
  }
  return gets;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::chrono::milliseconds Between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// The folder holding WebKit on this machine, or empty.
fs::path WebKitFolder() {
  for (const char* folder :
       {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    if (fs::exists(fs::path(folder) / "libwebkit2gtk-4.1.so.0")) return folder;
  }
  return {};
}

// What a broken WebKit install lacks.
enum class Lacks {
  kLibrary,      // both builds' libraries: loading them fails with "No such file"
  kEntryPoints,  // the 4.1 name is a library that loads but is not WebKit (zlib)
  kWebProcess,   // the library is there, the web process's executable is not
};

// Starts the launcher in a mount namespace of its own, where an overlay with
// whiteouts (character devices 0:0) over WebKit's folder hides what it lacks.
LaunchOptions WithoutWebKit(const LauncherDir& dir, Lacks lacks = Lacks::kLibrary) {
  const fs::path scratch = dir.path() / "overlay";
  fs::create_directory(scratch);
  std::string folder = WebKitFolder().string();
  std::string hide;
  switch (lacks) {
    case Lacks::kLibrary:
      hide =
          " mknod \"$s/u/libwebkit2gtk-4.1.so.0\" c 0 0;"
          " mknod \"$s/u/libwebkit2gtk-4.0.so.37\" c 0 0;";
      break;
    case Lacks::kEntryPoints:
      hide =
          " cp \"$l/libz.so.1\" \"$s/u/libwebkit2gtk-4.1.so.0\";"
          " mknod \"$s/u/libwebkit2gtk-4.0.so.37\" c 0 0;";
      break;
    case Lacks::kWebProcess:
      folder += "/webkit2gtk-4.1";
      hide = " mknod \"$s/u/WebKitWebProcess\" c 0 0;";
      break;
  }
  const std::string script = "set -e; s='" + scratch.string() + "'; l='" + folder +
                             "'; mount -t tmpfs tmpfs \"$s\"; mkdir \"$s/u\" \"$s/w\";" + hide +
                             " mount -t overlay overlay -o "
                             "\"lowerdir=$l,upperdir=$s/u,workdir=$s/w\" \"$l\"; exec \"$0\"";
  return {.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script}};
}

std::string RootReason() {
  return ::geteuid() == 0 ? "" : "needs root for private mount and network namespaces";
}

TEST(E2eFallback, WithoutWebKitTheGameStartsWhereThePageWouldLoad) {
  if (const std::string reason = RootReason(); !reason.empty()) GTEST_SKIP() << reason;
  if (WebKitFolder().empty()) GTEST_SKIP() << "WebKit is not installed where expected";
  for (const bool refresh : {false, true}) {
    for (const char* close_opens_game : {"0", "1"}) {
      SCOPED_TRACE(std::string(refresh ? "refresh road" : "direct road") + ", close_opens_game " +
                   close_opens_game);
      OptionsServer server;
      if (refresh) {
        const std::string options = OptionsText(
            {"", "http://127.0.0.1:1/ad.html", "10", "20", "20", "800 600", "Server", "", "", "0"});
        const std::string reason = server.Start(OptionsServer::Answer(OkAnswer(options)));
        if (!reason.empty()) GTEST_SKIP() << reason;
      }
      LauncherDir dir;
      dir.WriteGame();
      dir.WriteIni(Ini{.options_url = refresh ? server.Url("/opts.txt") : "",
                       .ad_url = "http://127.0.0.1:1/ad.html",
                       .ad_load_timeout_s = "20",
                       .ad_display_s = "20",
                       .close_opens_game = close_opens_game});
      Launcher launcher(dir, WithoutWebKit(dir));
      EXPECT_EQ(launcher.WaitExit(), 0);
      const auto starts = dir.SettledGameStarts();
      ASSERT_EQ(starts.size(), 1u) << launcher.Stderr();
      EXPECT_TRUE(Contains(launcher.Stderr(),
                           "libwebkit2gtk-4.1.so.0: cannot open shared object "
                           "file: No such file or directory"))
          << launcher.Stderr();
      // On the direct road the page is asked for right at start-up; on the
      // refresh road once the server has answered, 2 s after start-up.
      const auto page_time = refresh ? launcher.started_at() + 2s : launcher.started_at();
      EXPECT_LE(Between(page_time, starts[0].at), 1s + (refresh ? 1s : 0s));
      if (refresh) {
        EXPECT_EQ(Gets(server).size(), 1u);
      }
    }
  }
}

TEST(E2eFallback, BrokenWebKitIsNoBrowser) {
  if (const std::string reason = RootReason(); !reason.empty()) GTEST_SKIP() << reason;
  if (!fs::exists(WebKitFolder() / "libz.so.1") ||
      !fs::exists(WebKitFolder() / "webkit2gtk-4.1/WebKitWebProcess")) {
    GTEST_SKIP() << "WebKit's files are not where expected";
  }
  struct Row {
    Lacks lacks;
    const char* said;  // on stderr
  };
  for (const Row& row :
       {Row{Lacks::kEntryPoints, "libwebkit2gtk-4.1.so.0: the library lacks webkit_"},
        Row{Lacks::kWebProcess, "WebKitWebProcess"}}) {
    SCOPED_TRACE(row.said);
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.ad_url = "http://127.0.0.1:1/ad.html",
                     .ad_load_timeout_s = "20",
                     .ad_display_s = "20",
                     .close_opens_game = "0"});
    Launcher launcher(dir, WithoutWebKit(dir, row.lacks));
    EXPECT_EQ(launcher.WaitExit(), 0);
    const auto starts = dir.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << launcher.Stderr();
    EXPECT_LE(Between(launcher.started_at(), starts[0].at), 2s);
    EXPECT_TRUE(Contains(launcher.Stderr(), row.said)) << launcher.Stderr();
  }
}

// The process ids of the launcher's web processes.
std::vector<pid_t> WebProcessesOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || !Contains(line.substr(0, close), "(WebKitWebProces")) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(E2eFallback, WebProcessLostWhileThePageLoadsStartsTheGame) {
  HttpServer server;
  server.Serve("/ad.html", {.never_answer = true});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "60",
                   .ad_display_s = "60",
                   .close_opens_game = "0"});
  Launcher launcher(dir);
  ASSERT_TRUE(server.WaitForRequest("/ad.html", /*answered=*/false));
  const auto web = WebProcessesOf(launcher.pid());
  ASSERT_FALSE(web.empty());
  const auto killed_at = Clock::now();
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  EXPECT_EQ(launcher.WaitExit(), 0);
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u) << launcher.Stderr();
  EXPECT_LE(Between(killed_at, starts[0].at), 2s);  // not the 60 s load time-out
  EXPECT_TRUE(Contains(launcher.Stderr(), "no advertisement")) << launcher.Stderr();
}

TEST(E2eFallback, NoDisplayStartsTheGame) {
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  LauncherDir dir;
  dir.WriteGame("sub/game");
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "10",
                   .game_path = "sub/game",
                   .close_opens_game = "0"});
  Launcher launcher(dir, LaunchOptions{.env = {{"DISPLAY", std::nullopt},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"GDK_BACKEND", std::nullopt}}});
  EXPECT_EQ(launcher.WaitExit(), 0);
  const auto starts = dir.SettledGameStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv0, "sub/game");
  EXPECT_EQ(starts[0].cwd, dir.path().string());
  EXPECT_EQ(starts[0].inherited_fds, "") << "descriptors leaked into the game";
  EXPECT_EQ(starts[0].launcher_variables, LauncherVariablesOfOurs());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(Contains(launcher.Stderr(), "no display")) << launcher.Stderr();
  const std::string errors = launcher.Stderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// Without a display the options are read as with one: a tavro.ini that is not
// a regular file (a FIFO nobody writes to would block the read) is not opened.
TEST(E2eFallback, NoDisplayOpensNoFifoForTavroIni) {
  LauncherDir dir;
  dir.WriteGame();
  ASSERT_EQ(::mkfifo((dir.path() / "tavro.ini").c_str(), 0644), 0);
  Launcher launcher(dir, LaunchOptions{.env = {{"DISPLAY", std::nullopt},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"GDK_BACKEND", std::nullopt}}});
  EXPECT_EQ(launcher.WaitExit(), 0);
  EXPECT_TRUE(dir.SettledGameStarts().empty());
}

// A headless Wayland compositor on a private runtime folder, for one test.
class Weston {
 public:
  Weston() {
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    const std::string log = (runtime_.path() / "weston.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execlp("weston", "weston", "--backend=headless-backend.so", "--socket=quenwick-test",
               "--idle-time=0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Weston() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      // Two seconds to leave on its own (its shell helper with it), then no more.
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 40 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  bool Ready() const { return fs::exists(socket()); }
  fs::path socket() const { return runtime_.path() / "quenwick-test"; }
  std::string runtime() const { return runtime_.path().string(); }

 private:
  TempDir runtime_{"quenwick-e2e-wayland"};
  pid_t pid_ = -1;
};

// Why the Wayland runs cannot be made here, or empty when they can.
std::string WestonMissing() {
  if (RunCommand({"sh", "-c", "command -v weston"}).status == 0) return {};
  return "needs weston (Debian package weston) for a headless Wayland compositor";
}

TEST(E2eFallback, RunsOnWaylandWhereNoXDisplayOpens) {
  if (const std::string why = WestonMissing(); !why.empty()) GTEST_SKIP() << why;
  Weston weston;
  ASSERT_TRUE(weston.Ready());
  HttpServer server;
  server.Serve("/close.html", {.content_type = "text/plain", .body = "close"});
  server.Serve("/ad.html", {.body = "<p>an ad</p>"});
  struct Row {
    const char* name;
    std::optional<std::string> display;  // X display; nullopt: none
    std::optional<std::string> backend;  // GDK_BACKEND
    const char* page;
    bool on_x;  // the window is expected on the X display
  };
  const char* x = std::getenv("DISPLAY");
  const Row rows[] = {
      {"no X display", std::nullopt, std::nullopt, "/close.html", false},
      {"X display that does not open", ":9999", std::nullopt, "/close.html", false},
      {"GDK_BACKEND=wayland beside X", x ? std::optional<std::string>(x) : std::nullopt, "wayland",
       "/ad.html", false},
      {"GDK_BACKEND=wayland without a compositor falls back to X",
       x ? std::optional<std::string>(x) : std::nullopt, "wayland", "/ad.html", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.on_x && !row.display) continue;
    LauncherDir dir;
    dir.WriteGame();
    dir.WriteIni(Ini{.ad_url = server.Url(row.page),
                     .ad_load_timeout_s = "10",
                     .ad_display_s = "1",
                     .close_opens_game = "1"});
    const bool compositor = !row.on_x;
    Launcher launcher(
        dir, LaunchOptions{
                 .env = {{"DISPLAY", row.display},
                         {"GDK_BACKEND", row.backend},
                         {"WAYLAND_DISPLAY", compositor ? "quenwick-test" : "quenwick-nothing"},
                         {"XDG_RUNTIME_DIR", weston.runtime()}}});
    if (row.on_x) {
      EXPECT_TRUE(WaitForWindow(launcher.pid()).has_value());
    } else if (row.display) {
      // Shown on Wayland: nothing of ours appears on the X display.
      while (launcher.Running()) {
        EXPECT_TRUE(VisibleWindows(launcher.pid()).empty());
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(launcher.WaitExit(), 0);
    EXPECT_EQ(dir.SettledGameStarts().size(), 1u) << launcher.Stderr();
    EXPECT_TRUE(server.WaitForRequest(row.page).has_value());
  }
}

TEST(E2eFallback, WaylandDisplayGoingAwayEndsInTheGame) {
  if (const std::string why = WestonMissing(); !why.empty()) GTEST_SKIP() << why;
  Weston weston;
  ASSERT_TRUE(weston.Ready());
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>an ad</p>"});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                   .ad_load_timeout_s = "60",
                   .ad_display_s = "60",
                   .close_opens_game = "0"});
  Launcher launcher(dir, LaunchOptions{.env = {{"DISPLAY", std::nullopt},
                                               {"GDK_BACKEND", std::nullopt},
                                               {"WAYLAND_DISPLAY", "quenwick-test"},
                                               {"XDG_RUNTIME_DIR", weston.runtime()}}});
  ASSERT_TRUE(server.WaitForRequest("/ad.html"));
  EXPECT_TRUE(launcher.StaysAlive(500ms));
  weston.Stop();
  EXPECT_EQ(launcher.WaitExit(), 0) << launcher.Stderr();
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u) << launcher.Stderr();
}

// Runs `start` on a thread that has entered the network namespace of `pid`.
std::string InNetworkOf(pid_t pid, const std::function<std::string()>& start) {
  std::string reason;
  std::thread([&] {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      reason = "cannot enter the launcher's network namespace";
    } else {
      reason = start();
    }
    if (fd >= 0) ::close(fd);
  }).join();
  return reason;
}

// Waits until the wrapper has become the launcher itself, its namespace ready.
bool WaitUntilLauncherRuns(pid_t pid, const fs::path& binary) {
  for (int i = 0; i < 200; ++i) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == binary) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(E2eFallback, WithoutIcmpRightsAConnectionToPort80IsTheProbe) {
  if (const std::string reason = RootReason(); !reason.empty()) GTEST_SKIP() << reason;
  // An ordinary user in a network namespace of its own, where
  // ping_group_range "1 0" allows nobody a datagram ICMP socket.
  const LaunchOptions as_nobody{
      .wrapper = {"unshare", "--net", "sh", "-c",
                  "ip link set lo up && sysctl -qw net.ipv4.ping_group_range='1 0' && "
                  "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
      .run_as = kNobody};
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "options server listening" : "nothing on port 80");
    LauncherDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the game logs here as nobody
    dir.WriteGame();
    // The local ad would hold the player 30 s: only the server's options
    // (no advertisement) or a failed probe bring the game sooner.
    dir.WriteIni(Ini{.options_url = "http://127.0.0.2/opts.txt",
                     .ad_url = "http://127.0.0.2:1/ad.html",
                     .ad_load_timeout_s = "30",
                     .ad_display_s = "30"});
    Launcher launcher(dir, as_nobody);
    ASSERT_TRUE(WaitUntilLauncherRuns(launcher.pid(), dir.binary()));
    OptionsServer server;
    if (listening) {
      const std::string options = OptionsText(
          {"", "http://127.0.0.2:1/ad.html", "10", "0", "10", "640 480", "Server", "", "", "1"});
      const std::string reason = InNetworkOf(
          launcher.pid(), [&] { return server.Start(OptionsServer::Answer(OkAnswer(options))); });
      ASSERT_EQ(reason, "");
      ASSERT_EQ(server.address(), "127.0.0.2");
    }
    EXPECT_EQ(launcher.WaitExit(), 0);
    const auto starts = dir.SettledGameStarts();
    ASSERT_EQ(starts.size(), 1u) << launcher.Stderr();
    if (listening) {
      EXPECT_EQ(Gets(server), std::vector<std::string>{"GET /opts.txt HTTP/1.1"});
    }
    // 2 s before the refresh, then at most the echo wait, 2 s; and a margin.
    EXPECT_LE(Between(launcher.started_at(), starts[0].at), 5s) << launcher.Stderr();
  }
}

TEST(E2eFallback, OneLauncherPerFolder) {
  HttpServer server;
  server.Serve("/ad.html", {.body = "<p>ad</p>"});
  LauncherDir dir;
  dir.WriteGame();
  dir.WriteIni(
      Ini{.ad_url = server.Url("/ad.html"), .ad_load_timeout_s = "10", .ad_display_s = "2"});
  {
    Launcher first(dir);
    std::this_thread::sleep_for(150ms);
    Launcher second(dir);
    EXPECT_EQ(second.WaitExit(5s), 0);
    EXPECT_TRUE(first.Running());  // the second ended while the first still showed its ad
    EXPECT_TRUE(second.Stderr().empty()) << second.Stderr();
    EXPECT_EQ(first.WaitExit(), 0);
  }
  EXPECT_EQ(dir.SettledGameStarts().size(), 1u);
  EXPECT_EQ(server.RequestsFor("/ad.html").size(), 1u);

  // A launcher killed in the middle leaves no lock behind; one that ended
  // neither: the next start runs normally.
  {
    Launcher killed(dir);
    ASSERT_TRUE(WaitForWindow(killed.pid()).has_value());
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.WaitExit(), 128 + SIGKILL);
  }
  Launcher again(dir);
  EXPECT_EQ(again.WaitExit(), 0);
  EXPECT_EQ(dir.SettledGameStarts().size(), 2u);
}

}  // namespace
}  // namespace quenwick::e2e
