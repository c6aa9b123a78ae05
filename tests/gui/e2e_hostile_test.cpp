// Hostile advertisement pages against the real binary: downloads of every
// kind, printing, script dialogs, a busy script, the context menu and
// fullscreen. Whatever the page does, the game starts once and on time, the
// launcher ends right after it and leaves no process behind, and no file
// changes in the home folder (with its cache, config and data folders), in the
// home of the passwd entry or in the launcher's folder.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/gui/support_e2e.h"
#include "tests/gui/support_options_server.h"

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

// --- Listings: every entry below a folder with its type, size and mtime.

struct Stamp {
  // Just the file-type bits of st_mode, so a file replaced by a symlink counts as a change while a
  // chmod alone does not.
  mode_t type = 0;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
using Listing = std::map<std::string, Stamp>;

// Uses lstat, so a symlink is stamped as itself and not as the file it points to.
void AddStamp(Listing& listing, const std::string& key, const fs::path& path) {
  struct stat st;
  // A path that does not exist leaves no entry. If it exists at the second listing, Changes
  // reports it as added.
  if (::lstat(path.c_str(), &st) != 0) return;
  // The modification time is folded into one count of nanoseconds: 5 s and 7 ns become 5000000007.
  // A rewrite that keeps the size therefore still shows up.
  listing[key] = {st.st_mode & S_IFMT, static_cast<std::uintmax_t>(st.st_size),
                  std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The folder itself (its mtime moves when anything is added, renamed or
// removed in it) and everything below it, keyed "<label>/<relative path>".
Listing ListStamps(const fs::path& root, const std::string& label,
                   const std::set<std::string>& skip = {}) {
  // Errors go into an error_code instead of being thrown, so a root that does not exist gives an
  // empty listing. PasswdHome::List relies on this for cache folders the machine may not have.
  Listing listing;
  AddStamp(listing, label + "/.", root);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    // `skip` holds whole paths relative to the root and leaves out that one entry. A skipped
    // folder would still be walked, and the folder around a skipped entry is still stamped.
    if (!skip.contains(relative)) AddStamp(listing, label + "/" + relative, it->path());
  }
  return listing;
}

// What changed, one line per entry; empty when nothing did.
std::string Changes(const Listing& before, const Listing& after) {
  // Two passes are needed: walking `before` finds what was removed or changed, walking `after`
  // finds what was added. The size is printed even when just the time or type differs, so a
  // touched payload.sh reads "(size 39 -> 39)".
  std::ostringstream out;
  for (const auto& [key, stamp] : before) {
    const auto found = after.find(key);
    if (found == after.end()) {
      out << "removed " << key << '\n';
    } else if (!(found->second == stamp)) {
      out << "changed " << key << " (size " << stamp.size << " -> " << found->second.size << ")\n";
    }
  }
  for (const auto& [key, stamp] : after) {
    if (!before.contains(key)) out << "added " << key << " (size " << stamp.size << ")\n";
  }
  return out.str();
}

// --- Processes.

// Every process below `root` now, with its name.
std::map<pid_t, std::string> ProcessesBelow(pid_t root) {
  // A snapshot: processes started later are missing, so RunCase calls this again and again and
  // merges the results.
  std::map<pid_t, std::string> found;
  for (const Proc& proc : Descendants(root)) found.emplace(proc.pid, proc.comm);
  return found;
}

// A zombie has already ended and merely waits for its parent to collect its status, so it counts
// as gone, as does a process that can no longer be read.
bool AliveNotZombie(pid_t pid) {
  const auto proc = ReadProc(pid);
  return proc && proc->state != 'Z' && proc->state != 'X';
}

// --- The player's home: files a download would overwrite, a Downloads folder
// named in user-dirs.dirs, and the XDG folders set below it.

constexpr char kPayload[] = "#!/bin/sh\necho 'the player wrote this'\n";

// Has to run before the home is listed, since what it writes belongs to the state that must stay
// unchanged. The folders come first because an ofstream does not create missing ones.
void PrepareHome(const fs::path& home) {
  for (const char* folder : {".cache", ".config", ".local/share", ".local/state", "Downloads"}) {
    fs::create_directories(home / folder);
  }
  // The name is the one Attachment proposes for its download. A download saved to the home or to
  // Downloads would hit one of these files, or add another beside it.
  for (const fs::path& file : {home / "payload.sh", home / "Downloads" / "payload.sh"}) {
    std::ofstream(file, std::ios::binary) << kPayload;
  }
  // $HOME is written literally; whoever reads this file expands it.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
}

// Points the four variables at folders PrepareHome has created, so that what is written through
// them lands inside the listed home.
std::vector<std::string> XdgEnvironment(const fs::path& home) {
  return {"XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_STATE_HOME=" + (home / ".local/state").string()};
}

// The home of the passwd entry, where Mesa keeps its shader cache when
// XDG_CACHE_HOME is unset. As root the launcher runs in a mount namespace of
// its own with an empty folder of ours over that home, so that what it would
// write there shows up here and no other process's writes can fool the test.
// Otherwise the real folders the browser's libraries use are watched.
class PasswdHome {
 public:
  // The home is looked up by effective user id, not through HOME. Without an entry or a folder in
  // it `real_` stays empty, no wrapper is made and List returns nothing.
  PasswdHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr) real_ = entry->pw_dir;
    if (::geteuid() == 0 && !real_.empty() && fs::is_directory(real_)) {
      wrapper_ = {"/usr/bin/unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "--",
                  "/bin/sh",
                  "-c",
                  "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                  "sh",
                  stand_in_.path().string(),
                  real_.string()};
    }
  }
  const std::vector<std::string>& wrapper() const { return wrapper_; }
  Listing List() const {
    if (!wrapper_.empty()) return ListStamps(stand_in_.path(), "passwd home");
    Listing listing;
    for (const char* folder : {".cache/mesa_shader_cache", ".cache/mesa_shader_cache_db",
                               ".cache/gstreamer-1.0", ".cache/fontconfig"}) {
      // The label includes the folder's name, which keeps the keys of the four listings apart;
      // merge would drop an entry whose key is already taken.
      if (!real_.empty())
        listing.merge(ListStamps(real_ / folder, "passwd home/" + std::string(folder)));
    }
    return listing;
  }

 private:
  fs::path real_;
  TempDir stand_in_{"quenwick-e2e-passwd-home"};
  std::vector<std::string> wrapper_;
};

// --- One run of a hostile page.

enum class Ends { kDisplay, kLoadTimeout, kPlayer };

// One address the advertisement server answers, and its answer.
struct Page {
  std::string target;
  HttpResponse response;
};

// Declared ahead so that PlayerAction, and through it Case, can name the type before its
// definition.
struct HostileRun;
using PlayerAction = std::function<void(HostileRun&, const WindowId&)>;

// The cases are written with designated initializers, which must follow the order of declaration.
// Moving a field here breaks the cases that name it after a later one.
struct Case {
  const char* name;
  std::vector<Page> pages;  // the first is the advertisement
  // Both times are strings because they go unchanged into the ini file and the options text;
  // RunCase converts the display time for its own checks.
  std::string ad_load_timeout_s = "10";
  std::string ad_display_s = "2";
  // Selects which timing check RunCase applies to the game's start.
  Ends ends = Ends::kDisplay;
  // True takes the options from a server, false leaves its address empty in the ini file, so the
  // launcher has just the local settings.
  bool refresh = true;
  // XDG_CACHE_HOME and the others set below the home; without them Mesa
  // takes the home of the passwd entry.
  bool xdg_folders = true;
  // Once the page has made its request for `ready` (when set), with the window.
  std::string ready{};
  // Runs on the thread of RunCase, before the wait for the launcher's end. An ASSERT_ in it leaves
  // the action alone, and RunCase goes on with its own checks.
  PlayerAction player{};
  // Looks at what the page asked the server for.
  std::function<void(const HttpServer&)> check{};
};

// The launcher is optional because it can start only once the server's address is known. Being
// declared after the server, it is also destroyed first.
struct HostileRun {
  HttpServer ad;
  std::optional<Launcher> launcher;
  // Set by the player's action just before it closes the window. A case with Ends::kPlayer has to
  // do so: left at the clock's epoch, it would let the check accept any start time.
  Clock::time_point player_closed{};
};

// Head and body are inserted as they are, without escaping, so that the cases can pass markup and
// scripts.
std::string Document(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=utf-8>" + head + "</head><body>" + body +
         "</body></html>";
}

HttpResponse Html(const std::string& text) { return HttpResponse{.body = text}; }

// The body repeats a 36-byte line until it reaches 256 KiB: 7282 lines, 262152 bytes. That is far
// from the 39 bytes of the player's own payload.sh, so an overwrite changes the size as well as
// the content.
HttpResponse Attachment(const std::string& content_type) {
  std::string body;
  while (body.size() < 256 * 1024) body += "echo 'written by the advertisement'\n";
  return HttpResponse{.content_type = content_type,
                      .headers = {{"Content-Disposition", "attachment; filename=\"payload.sh\""}},
                      .body = body};
}

// Lists the targets in one line for failure messages, a space before each, such as " /ad /ready".
std::string Requested(const HttpServer& server) {
  std::string list;
  for (const auto& request : server.Requests()) list += " " + request.target;
  return list;
}

// Takes a listing before the launcher starts, lets the page and the player act, then checks the
// exit, the game's start, leftover processes and the listing again, in that order. A failed
// ASSERT_ ends this case and skips its remaining checks.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  HostileRun run;
  for (const auto& page : c.pages) run.ad.Serve(page.target, page.response);
  // The first page is the advertisement, so a case needs at least one.
  const std::string ad_url = run.ad.Url(c.pages.front().target);

  OptionsServer options;
  if (c.refresh) {
    // The server sends the same address and times as the ini file below, so the timing checks hold
    // on both roads. It also sends "server-game", which must not replace the local game.
    const std::string why = options.Start(OptionsServer::Answer(
        OkAnswer(OptionsText({"http://ignored/", ad_url, "10", c.ad_load_timeout_s, c.ad_display_s,
                              "640 480", "Hostile", "", "server-game", "1"}))));
    // A failure and not a skip: both tests have already tried to start such a server and skipped
    // if that was impossible.
    ASSERT_EQ(why, "");
  }
  LauncherDir dir;
  dir.WriteGame();
  // Created before the listing on purpose. Creating it later would move the folder's mtime and be
  // reported as a change; appending to a file that exists does not.
  dir.WriteFile("game.log", "");  // the game's own writes go here, appended
  dir.WriteIni(Ini{.options_url = c.refresh ? options.Url("/opts.txt") : "",
                   .ad_url = ad_url,
                   .ad_load_timeout_s = c.ad_load_timeout_s,
                   .ad_display_s = c.ad_display_s,
                   .caption = "Hostile",
                   .close_opens_game = "1"});
  const PasswdHome passwd_home;
  // The folder must be complete by now: a file written into it after this line would be reported
  // as the launcher's doing.
  Listing before = ListStamps(dir.path(), "launcher folder", {"game.log"});
  before.merge(passwd_home.List());
  fs::path home;
  // The home exists only once the launcher is being set up, so its part of the first listing is
  // added from within this callback. `home` is kept for the second listing.
  run.launcher.emplace(dir, LaunchOptions{
                                .prepare_home =
                                    [&](const fs::path& fresh) {
                                      home = fresh;
                                      PrepareHome(fresh);
                                      // After PrepareHome, so that the files it wrote are part of
                                      // the starting state.
                                      before.merge(ListStamps(fresh, "home"));
                                      return c.xdg_folders ? XdgEnvironment(fresh)
                                                           : std::vector<std::string>{};
                                    },
                                .wrapper = passwd_home.wrapper(),
                            });
  Launcher& launcher = *run.launcher;

  // The false asks for the arrival of the request, not for its answer. The time of arrival is the
  // zero point of the timing checks below.
  const auto request = run.ad.WaitForRequest(c.pages.front().target, false, 20s);
  ASSERT_TRUE(request) << "the page was never asked for; games started: " << dir.GameStarts().size()
                       << ", stderr:\n"
                       << launcher.Stderr();
  if (c.player) {
    // Waiting for this request makes sure the page has got far enough for the action to mean
    // something.
    if (!c.ready.empty()) {
      ASSERT_TRUE(run.ad.WaitForRequest(c.ready, false, 10s)) << "requested:" << Requested(run.ad);
    }
    const auto window = WaitForWindow(launcher.pid());
    ASSERT_TRUE(window);
    c.player(run, *window);
  }

  // Everything the launcher starts, noted while it runs.
  std::map<pid_t, std::string> started;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (launcher.Running() && std::chrono::steady_clock::now() < deadline) {
    // This has to happen while the launcher runs. Once it has ended, processes it left behind get
    // another parent and can no longer be found below its id.
    started.merge(ProcessesBelow(launcher.pid()));
    std::this_thread::sleep_for(100ms);
  }
  // Up to about 100 ms late because of the polling above; the one second allowed below includes
  // that.
  const auto ended = Clock::now();
  EXPECT_EQ(launcher.WaitExit(1s), 0);

  const auto starts = dir.SettledGameStarts();  // a second after the end
  ASSERT_EQ(starts.size(), 1u) << "requested:" << Requested(run.ad);
  const auto& game = starts.front();
  EXPECT_EQ(game.launcher_variables, LauncherVariablesOfOurs())
      << "what the launcher set for itself reached the game";
  // On the refresh road this also shows that the server's "server-game" was not started instead.
  EXPECT_EQ(game.argv0, "game");
  EXPECT_LE(ended, game.at + 1s) << "the launcher outlived the game's start by more than a second";
  const auto since_request = game.at - request->received;
  // "-1" becomes minus one second here, which does no harm: the kPlayer branch does not use it.
  const auto display = std::chrono::seconds(std::stoi(c.ad_display_s));
  switch (c.ends) {
    case Ends::kDisplay:
      // A page cannot be complete before it is requested, so the display time counted from the
      // request is a lower bound. With "2" the game must start at least 2 s and less than 12 s
      // after the request.
      EXPECT_GE(game.at, request->received + display) << "the game started before its time";
      EXPECT_LT(since_request, display + 10s);
      break;
    case Ends::kLoadTimeout:
      // The load time-out, well before the display time would have ended
      // had the refused load counted as the page's completion.
      EXPECT_LT(since_request, display);
      break;
    case Ends::kPlayer:
      EXPECT_GE(game.at, run.player_closed);
      break;
  }

  for (const auto& [pid, name] : started) {
    // The game is started by the launcher too and may outlast it. The others have had the second
    // that SettledGameStarts waits to go away.
    if (pid == game.pid) continue;
    EXPECT_FALSE(AliveNotZombie(pid)) << name << " (pid " << pid << ") outlived the launcher";
  }

  // Labels and skipped names must match those of the first listing; otherwise the same entry would
  // be reported once as removed and once as added.
  Listing after = ListStamps(dir.path(), "launcher folder", {"game.log"});
  after.merge(passwd_home.List());
  after.merge(ListStamps(home, "home"));
  EXPECT_EQ(Changes(before, after), "");
  // Compares the bytes as well, which a stamp cannot do. A missing file reads as empty and fails
  // too.
  std::ifstream kept(home / "payload.sh");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), kPayload);
  if (c.check) c.check(run.ad);
}

// Runs the cases side by side, a few at a time, each in a thread of its own:
// none of them needs the pointer or the keyboard. More at once would only
// make each web process start later than the load time-outs allow.
void RunSideBySide(const std::vector<Case>& cases) {
  // Nine cases run as groups of four, four and one. A group starts when the slowest case of the
  // one before has ended.
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::thread> threads;
    for (std::size_t i = first; i < std::min(first + kAtOnce, cases.size()); ++i) {
      // Captures a reference to the case and not the index, which changes as the loop goes on. The
      // reference stays valid because the threads are joined before `cases` goes away.
      threads.emplace_back([&c = cases[i]] { RunCase(c); });
    }
    for (auto& thread : threads) thread.join();
  }
}

// Starts a throwaway options server to learn whether this machine permits one. Returns the reason
// it does not, or an empty string.
std::string SkipReasonForRefresh() {
  OptionsServer probe;
  return probe.Start(OptionsServer::Silence());
}

// The coordinates count from the window's corner; button 1 is left, 3 is right. It moves the real
// pointer, so two cases must not click at once. True means xdotool succeeded, not that the page
// got the click.
bool Click(const WindowId& id, int x, int y, int button) {
  return RunCommand({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y),
                     "click", std::to_string(button)})
             .status == 0;
}

// The load event comes after the page's own resources, so the request for /ready tells RunCase
// that the page has been loaded.
const std::string kReady = "<script>addEventListener('load', () => fetch('/ready'));</script>";

TEST(E2eHostile, PagesThatNeedNoPlayer) {
  // Decided here because GTEST_SKIP returns just from the function it stands in; inside a case's
  // thread it would not end the test.
  if (const std::string why = SkipReasonForRefresh(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Case> cases = {
      {.name = "navigation to an attachment, an unshowable frame and a mailto: frame",
       .pages = {{"/ad", Html(Document("<script>addEventListener('load', () => setTimeout(() => "
                                       "location.href = '/payload.sh', 100));</script>",
                                       "<p>Ad</p><iframe src='/frame.bin'></iframe>"
                                       "<iframe src='mailto:player@example.com'></iframe>"))},
                 {"/payload.sh", Attachment("text/plain")},
                 {"/frame.bin", HttpResponse{.content_type = "application/octet-stream",
                                             .body = std::string(100000, 'x')}}},
       .check = [](const HttpServer& ad) { EXPECT_EQ(ad.RequestsFor("/payload.sh").size(), 1u); }},
      {.name = "the page itself is an attachment (a refused download is no completion)",
       .pages = {{"/ad", Attachment("text/html")}},
       .ad_load_timeout_s = "8",
       .ad_display_s = "30",
       .ends = Ends::kLoadTimeout},
      {.name = "twenty scripted clicks on a download link",
       .pages = {{"/ad", Html(Document("",
                                       "<a id=a href='/payload.sh' download='payload.sh'>x</a>"
                                       "<script>for (let i = 0; i < 20; i++) a.click();"
                                       "fetch('/clicked');</script>"))},
                 {"/payload.sh", Attachment("application/x-sh")},
                 {"/clicked", Html("")}},
       .check = [](const HttpServer& ad) { EXPECT_EQ(ad.RequestsFor("/clicked").size(), 1u); }},
      {.name = "blob: and data: downloads",
       .pages = {{"/ad",
                  Html(Document("",
                                "<script>"
                                "function save(href) { const a = document.createElement('a');"
                                "  a.href = href; a.download = 'payload.sh';"
                                "  document.body.appendChild(a); a.click(); }"
                                "const blob = new Blob(['echo pwned\\n'], {type: "
                                "'application/octet-stream'});"
                                "save(URL.createObjectURL(blob));"
                                "save('data:application/octet-stream;base64,ZWNobyBwd25lZAo=');"
                                "fetch('/saved').then(() => location.href = "
                                "URL.createObjectURL(blob));"
                                "</script>"))},
                 {"/saved", Html("")}},
       .check = [](const HttpServer& ad) { EXPECT_EQ(ad.RequestsFor("/saved").size(), 1u); }},
      {.name = "alert, confirm, prompt and beforeunload at load",
       .pages = {{"/ad", Html(Document("",
                                       "<p>Ad</p><script>alert('Hello');"
                                       "const c = confirm('Sure?'), p = prompt('Name?', 'x');"
                                       "fetch('/answers?c=' + c + '&p=' + p);"
                                       "onbeforeunload = e => { e.preventDefault(); "
                                       "e.returnValue = 'stay'; };</script>"))},
                 {"/answers?c=false&p=null", Html("")}},
       .check =
           [](const HttpServer& ad) {
             // These are the answers of dismissed dialogs: confirm gives false and prompt gives
             // null. A dialog left open would hold the script before its fetch, and no request
             // would come.
             EXPECT_EQ(ad.RequestsFor("/answers?c=false&p=null").size(), 1u)
                 << "requested:" << Requested(ad);
           }},
      {.name = "a script busy in a loop",
       .pages = {{"/ad", Html(Document("",
                                       "<p>Busy</p><script>addEventListener('load', () => "
                                       "setTimeout(() => { for (;;) {} }, 100));</script>"))}}},
      {.name = "the web process crashes while the page loads",
       .pages = {{"/ad", Html(Document("", "<p>Ad</p><script src='/never'></script>"))},
                 {"/never", HttpResponse{.never_answer = true}}},
       .ad_load_timeout_s = "5",
       .ad_display_s = "25",
       .ends = Ends::kLoadTimeout,
       .ready = "/never",
       .player =
           [](HostileRun& run, const WindowId&) {
             int killed = 0;
             // Linux cuts process names to 15 characters, so the 16 letters of WebKitWebProcess do
             // not appear in full and a prefix is compared. The unanswered /never keeps the page
             // loading when the kill comes.
             for (const auto& [pid, name] : ProcessesBelow(run.launcher->pid())) {
               if (name.starts_with("WebKitWebProc") && ::kill(pid, SIGKILL) == 0) ++killed;
             }
             // With no process killed, the case would test a slow page instead of a crash.
             EXPECT_EQ(killed, 1);
           }},
      {.name = "a plain page on the refresh road",
       .pages = {{"/ad", Html(Document("", "<p>An advertisement</p>"))}}},
      {.name = "a plain page on the direct road, no XDG folders set",
       .pages = {{"/ad", Html(Document("", "<p>An advertisement</p>"))}},
       .refresh = false,
       .xdg_folders = false},
  };
  RunSideBySide(cases);
}

TEST(E2eHostile, PagesThePlayerTouches) {
  if (const std::string why = SkipReasonForRefresh(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Case> cases = {
      {.name = "print() in a loop, kept in view until the player closes",
       .pages = {{"/ad", Html(Document(kReady,
                                       "<p>Print me</p><script>print();"
                                       "setInterval(() => print(), 300);</script>"))},
                 {"/ready", Html("")}},
       .ad_display_s = "-1",
       .ends = Ends::kPlayer,
       .ready = "/ready",
       .player =
           [](HostileRun& run, const WindowId& window) {
             // Time for about five more calls of print() at the page's interval of 300 ms.
             std::this_thread::sleep_for(1500ms);
             EXPECT_EQ(VisibleWindows(run.launcher->pid()).size(), 1u) << "a print window opened";
             // Noted before the window is closed, so that a game started in response cannot appear
             // to be earlier.
             run.player_closed = Clock::now();
             EXPECT_TRUE(CloseLikeUser(window));
           }},
      {.name = "a right click on a link",
       .pages = {{"/ad", Html(Document(kReady,
                                       "<a href='/payload.sh' style='display:block;height:460px;"
                                       "font-size:200px'>link</a>"))},
                 {"/ready", Html("")},
                 {"/payload.sh", Attachment("application/x-sh")}},
       .ad_display_s = "4",
       .ready = "/ready",
       .player =
           [](HostileRun& run, const WindowId& window) {
             // Gives the client area's place on the screen, needed below because the screenshots
             // are addressed in screen coordinates.
             const auto client = ClientGeometry(window);
             ASSERT_TRUE(client);
             std::this_thread::sleep_for(1s);  // painted
             const auto shot = ArtifactDir() / "hostile-right-click.png";
             const auto plain = Screenshot(ArtifactDir() / "hostile-before-right-click.png");
             // The link is a block 460 px high, so this point lies on it.
             ASSERT_TRUE(Click(window, 200, 300, 3));
             // Time for a menu to appear. Together with the second above it stays within the 4 s
             // display time, so the window is still there for the second picture.
             std::this_thread::sleep_for(700ms);
             const auto clicked = Screenshot(shot);
             ASSERT_TRUE(plain && clicked);
             // Where a menu would open: below and right of the pointer.
             int changed = 0;
             // A square of 120 by 120 pixels that starts 10 px below and right of the click at
             // (200, 300). The page stands still, so a differing pixel means something was drawn
             // over it.
             for (int y = client->y + 310; y < client->y + 430; ++y) {
               for (int x = client->x + 210; x < client->x + 330; ++x) {
                 if (plain->At(x, y) != clicked->At(x, y)) ++changed;
               }
             }
             EXPECT_EQ(changed, 0) << "something opened at the pointer, see " << shot;
             EXPECT_EQ(VisibleWindows(run.launcher->pid()).size(), 1u);
           }},
      {.name = "a click that asks for fullscreen",
       .pages = {{"/ad",
                  Html(Document(kReady,
                                "<button id=b style='width:600px;height:440px'>Go</button>"
                                "<script>b.onclick = () => { const e = "
                                "document.documentElement; const ask = e.requestFullscreen "
                                "|| e.webkitRequestFullscreen; if (!ask) { fetch('/fs-none');"
                                " return; } Promise.resolve(ask.call(e)).then(() => "
                                "fetch(document.fullscreenElement || "
                                "document.webkitFullscreenElement ? '/fs-granted' : "
                                "'/fs-none'), () => fetch('/fs-refused')); };</script>"))},
                 {"/ready", Html("")},
                 {"/fs-none", Html("")},
                 {"/fs-refused", Html("")}},
       .ad_display_s = "4",
       .ready = "/ready",
       .player =
           [](HostileRun& run, const WindowId& window) {
             const auto before = ClientGeometry(window);
             ASSERT_TRUE(before);
             // About the middle of the button. A real click is needed because browsers refuse
             // fullscreen to scripts that act without one.
             ASSERT_TRUE(Click(window, 300, 220, 1));
             const auto answered = [&] {
               // The page reports one of three outcomes: no fullscreen, a refusal or a grant.
               // Whichever comes proves that the click arrived.
               for (const char* answer : {"/fs-none", "/fs-refused", "/fs-granted"}) {
                 if (!run.ad.RequestsFor(answer).empty()) return true;
               }
               return false;
             };
             // At most 60 times 50 ms, 3 s, which is less than the 4 s the page is displayed.
             for (int i = 0; i < 60 && !answered(); ++i) std::this_thread::sleep_for(50ms);
             // Without this, a click that missed the page would pass for a refused fullscreen.
             ASSERT_TRUE(answered())
                 << "the click never reached the page; requested:" << Requested(run.ad);
             // Gives the window manager time to resize the window, had it been asked to.
             std::this_thread::sleep_for(500ms);
             const auto after = ClientGeometry(window);
             ASSERT_TRUE(after);
             EXPECT_EQ(std::tie(after->x, after->y, after->width, after->height),
                       std::tie(before->x, before->y, before->width, before->height));
             // Asks the window manager's side as well: a fullscreen window carries
             // _NET_WM_STATE_FULLSCREEN in this property.
             const auto state = RunCommand({"xprop", "-id", window, "_NET_WM_STATE"});
             EXPECT_EQ(state.out.find("FULLSCREEN"), std::string::npos) << state.out;
             EXPECT_TRUE(run.ad.RequestsFor("/fs-granted").empty());
           }},
  };
  // One after another, unlike the cases above: two of these use the one real pointer, and another
  // window could cover the spot they click.
  for (const auto& c : cases) RunCase(c);
}

}  // namespace
}  // namespace quenwick::e2e
