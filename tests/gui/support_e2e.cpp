/*
 * Runs the launcher as a child process in a folder of its own and watches it from outside: through
 * /proc, X command-line tools, a log written by fake games and a loopback HTTP server. LauncherDir
 * lays out the files, then Launcher spawns the copied binary with a rewritten environment and
 * remembers its exit code once it is reaped. A fake game is a copy of this test binary: a static
 * initialiser sees the log variable, appends one line and exits, and GameStarts parses that line
 * later. The waiting helpers poll until a steady-clock deadline, so changes to the system time do
 * not disturb them.
 */
#include "tests/gui/support_e2e.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quenwick::e2e {
namespace {

namespace fs = std::filesystem;

// Reads errno when it is called, so it belongs directly after the failed call, before anything
// else can overwrite errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file that cannot be opened reads as an empty string, so a game log that does not exist yet
// means no starts. Reading to the end also suits /proc files, which report a size of zero.
std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes all of `bytes` to `fd`; false on any error.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// --- The fake game. A copy of this test binary acts as the game: it logs its
// start before main runs and never reaches the tests. A shell script cannot
// stand in, because the kernel hands a script's interpreter the path that was
// executed, not the argv[0] the launcher chose, and /bin/sh would read a
// leading "-" in that path as an option.
std::string SelfExe() {
  // If the link cannot be read the result is an empty string, which kGameHook checks for.
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).string();
}

// Descriptors above stderr that the game was started with, as "3 7 ...".
std::string InheritedDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The entries "." and ".." turn into 0 and drop out with the standard streams. The descriptor
    // that opendir itself opened is left out as well, since the game did not inherit it.
    if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  // Sorted as numbers, so 10 comes after 9, and directory order does not affect the text.
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (const int fd : fds) {
    if (!list.empty()) list += ' ';
    list += std::to_string(fd);
  }
  return list;
}

// What the launcher sets for itself and its web processes only.
std::string LauncherOnlyVariables() {
  std::string found;
  for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE",
                           "GST_REGISTRY_1_0", "GST_REGISTRY_UPDATE", "GSETTINGS_BACKEND",
                           "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}) {
    // A variable that is set but empty still counts as found.
    if (std::getenv(name) == nullptr) continue;
    if (!found.empty()) found += ' ';
    found += name;
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An ordinary bus address may come from the user's session, so only the value "disabled:" is
  // reported.
  if (bus != nullptr && std::string_view(bus) == "disabled:") {
    found += std::string(found.empty() ? "" : " ") + "DBUS_SESSION_BUS_ADDRESS";
  }
  return found;
}

[[noreturn]] void RunAsGame(const char* log) {
  const std::string cmdline = ReadWholeFile("/proc/self/cmdline");
  // The kernel separates the arguments with NUL bytes, so the text before the first one is argv[0]
  // just as the launcher passed it, even where it differs from the real path of the executable.
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole nanoseconds in one integer: 2 s and 5 ns give 2000000005. GameStarts turns the number
  // back into a time point.
  const long long stamp_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // Seven fields split by tabs, in the order GameStarts reads them; a change here needs the same
  // change there. The last two may be empty, and their tabs are written all the same.
  const std::string line = argv0 + '\t' + cwd + '\t' + SelfExe() + '\t' +
                           std::to_string(::getpid()) + '\t' + std::to_string(stamp_ns) + '\t' +
                           InheritedDescriptors() + '\t' + LauncherOnlyVariables() + '\n';
  // One write with O_APPEND, so two games racing would still give two whole lines.
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // _exit skips static destructors and exit handlers, which suits a process that is still in its
  // static initialisers. Status 2 means the line could not be logged.
  if (fd < 0 || !WriteAll(fd, line)) ::_exit(2);
  ::_exit(0);
}

// A copy not named gui_tests must never run the suite, even when the launcher
// has lost the log variable on the way.
[[maybe_unused]] const bool kGameHook = [] {
  // Runs during static initialisation, before main hands over to the tests. Code called from here
  // must not count on dynamically initialised globals of other source files being ready.
  const char* log = std::getenv(kGameLogVariable);
  if (log != nullptr && *log != '\0') RunAsGame(log);
  // An empty path only means that the link could not be read, so the name check is skipped and the
  // suite may run.
  if (fs::path(SelfExe()).filename() != "gui_tests" && !SelfExe().empty()) ::_exit(3);
  return false;
}();

// Keeps empty fields, so positions stay fixed: "a", tab, tab, "b" gives "a", "" and "b", and a
// trailing tab gives an empty last field. An empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // For the last field tab is npos; the count is then far too large and substr cuts it off at
    // the end of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Ties the list to a scope, so that the throws and early returns in Launcher and RunCommand
// release it too.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The pointers lead into the caller's strings, so those must outlive the spawn call and stay
// unchanged until then. The closing null is how argv and environ arrays mark their end.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reaps `pid` within `timeout`; kills it (and its group) when it overstays.
std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds timeout, bool kill_group) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once with 0 while the child still runs. Since this comes before the
    // deadline check, a timeout of zero still gets one look.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // For example, the process is not our child or was already reaped; nothing is killed in that
    // case.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // A negative pid addresses a whole process group. That works only for a child spawned as the
  // leader of its own group, as Launcher does; RunCommand does not and passes false.
  if (kill_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so a blocking wait is fine here. Without it the child would stay
  // behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Follows the shell convention for signals: a child killed by SIGKILL, signal 9, gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The number after `label` on some line of `text`.
std::optional<int> NumberAfter(const std::string& text, const std::string& label) {
  // Only the first place where the label occurs is looked at. stoi skips the blanks and stops
  // after the digits, so "Width: 640" gives 640.
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  // stoi throws when no number follows or when it does not fit an int; both become an empty
  // result.
  try {
    return std::stoi(text.substr(at + label.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<int, int>> SizeAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  int width = 0;
  int height = 0;
  // Both numbers must be there: " 200 by 100" gives {200, 100}, while a lone width gives nothing.
  if (std::sscanf(text.c_str() + at + label.size(), " %d by %d", &width, &height) != 2)
    return std::nullopt;
  return std::pair{width, height};
}

}  // namespace

// --- TempDir.
TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp");
  // Resolves symbolic links, because getcwd and /proc/self/exe report resolved paths and tests can
  // then compare them directly.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temp folder is no reason to fail a test
  // A test may have taken write permission off the folder, and its entries could then not be
  // removed. Only the top folder gets its owner bits back.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// Paths are relative to root and sorted, since a directory has no set order, so two listings can
// be compared. A root that cannot be opened gives an empty list, and an error while stepping ends
// the walk early.
std::vector<std::string> ListTree(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// --- LauncherDir.
LauncherDir::LauncherDir() {
  fs::copy_file(QUENWICK_BINARY, binary());
  fs::permissions(binary(), fs::perms(0755));
}

// Line feeds go between the lines, so ten lines hold nine of them; trailing_newline adds the tenth
// at the end of the file.
void LauncherDir::WriteIni(const std::array<std::string, 10>& lines, bool trailing_newline) const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (trailing_newline) text += '\n';
  WriteFile("tavro.ini", text);
}

fs::path LauncherDir::WriteFile(const std::string& relative, const std::string& bytes) const {
  const fs::path file = path() / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a failed write, such as on a full disk, shows in the check that
  // follows.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

fs::path LauncherDir::WriteGame(const std::string& relative) const {
  const fs::path file = path() / relative;
  fs::create_directories(file.parent_path());
  // The copy carries kGameHook with it, which is what makes it act as a game when the launcher
  // starts it. An existing file is replaced.
  fs::copy_file(SelfExe(), file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms(0755));
  return file;
}

fs::path LauncherDir::WriteDocument(const std::string& relative) const {
  // The length is given because the bytes contain a NUL; without it the string would end after
  // seven bytes instead of nine.
  const fs::path file = WriteFile(relative, std::string("\x01\x02QWDOC\x00\xff", 9));
  // No execute bit, so the file cannot be started as a program.
  fs::permissions(file, fs::perms(0644));
  return file;
}

// Reads the whole log anew on each call, so the result holds the starts of all games so far in the
// order they were logged.
std::vector<GameStart> LauncherDir::GameStarts() const {
  std::vector<GameStart> starts;
  std::istringstream lines(ReadWholeFile(game_log()));
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = SplitTabs(line);
    // A bad line fails the test but does not stop the reading, so the good lines still come back.
    if (fields.size() != 7) {
      ADD_FAILURE() << "malformed game log line: " << line;
      continue;
    }
    GameStart start;
    start.argv0 = fields[0];
    start.cwd = fields[1];
    start.exe = fields[2];
    start.pid = std::stol(fields[3]);
    start.at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(std::stoll(fields[4]))));
    start.inherited_fds = fields[5];
    start.launcher_variables = fields[6];
    starts.push_back(start);
  }
  return starts;
}

// Applies the game's check to the test process itself, so variables that were already set around
// the tests can be told from those the launcher let through.
std::string LauncherVariablesOfOurs() { return LauncherOnlyVariables(); }

std::vector<GameStart> LauncherDir::SettledGameStarts() const {
  // A game started just before the launcher ended may still be on its way.
  std::this_thread::sleep_for(kSettleTime);
  return GameStarts();
}

std::vector<GameStart> LauncherDir::WaitForGameStarts(std::size_t count,
                                                      std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto starts = GameStarts();
    // At the deadline this returns what there is, which can be fewer than count, so callers check
    // the size themselves. It can also be more.
    if (starts.size() >= count || std::chrono::steady_clock::now() >= until) return starts;
    std::this_thread::sleep_for(20ms);
  }
}

// --- Processes.

std::ostream& operator<<(std::ostream& out, const Proc& proc) {
  return out << proc.comm << " (pid " << proc.pid << ", state " << proc.state << ")";
}

std::optional<Proc> ReadProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // The process may have ended since its pid was found; that gives an empty result and is no
  // error.
  if (!std::getline(in, stat)) return std::nullopt;
  // The name sits in parentheses and may hold blanks or parentheses itself.
  const std::size_t open = stat.find('(');
  // Searching from the end finds the real closing parenthesis: "12 (a) b) S 1" gives the name "a)
  // b", and " S 1" is left for state and parent.
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Proc proc;
  proc.pid = pid;
  proc.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  if (!(rest >> proc.state >> ppid)) return std::nullopt;
  proc.ppid = static_cast<pid_t>(ppid);
  return proc;
}

// Takes one snapshot of the processes, keyed by parent, then walks down from root. Root itself is
// not in the result. A process whose parent has ended is handed to another parent and is then no
// longer found below root.
std::vector<Proc> Descendants(pid_t root) {
  std::multimap<pid_t, Proc> by_parent;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; names such as "self" are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto proc = ReadProc(static_cast<pid_t>(std::stol(name))))
      by_parent.emplace(proc->ppid, *proc);
  }
  std::vector<Proc> found;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    // parents holds the processes whose children are still to be looked up; each child found goes
    // on it in turn, so grandchildren are reached too.
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = by_parent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

// --- Launcher.
Launcher::Launcher(const LauncherDir& dir, const fs::path& cwd)
    : Launcher(dir, LaunchOptions{.cwd = cwd}) {}

// Builds the environment in layers, where a later one wins: the runner's variables, the private
// HOME and log path, the entries in options.environment, those from prepare_home, and last
// options.env. It then spawns the binary, or the wrapper with the binary as its last argument.
Launcher::Launcher(const LauncherDir& dir, const LaunchOptions& options) {
  const fs::path& cwd = options.cwd;
  std::vector<std::string> added = options.environment;
  if (options.prepare_home) {
    for (std::string& entry : options.prepare_home(home())) added.push_back(std::move(entry));
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // The XDG folders take precedence over HOME, so leaving them in would lead the launcher to the
    // user's real settings and caches.
    if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" ||
        name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME" || name == kGameLogVariable) {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back("HOME=" + home().string());
  // Without a runtime folder GLib falls back to the cache folder below HOME,
  // and dconf keeps its shared-memory file there.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr)
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
  env.push_back(std::string(kGameLogVariable) + "=" + dir.game_log().string());
  for (const std::string& entry : added) {
    // The name keeps its "=", so that replacing FOO does not also remove FOOBAR. Erasing the old
    // entry first avoids two values for one name.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    std::erase_if(env,
                  [&name](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    // An entry without a value only removes the variable.
    if (value) env.push_back(name + "=" + *value);
  }
  if (options.run_as) {
    for (const fs::path& folder : {home(), runtime_.path()}) {
      // Only the owner changes; a group of -1 leaves the group as it is. The user of the child is
      // not switched here.
      if (::chown(folder.c_str(), *options.run_as, static_cast<gid_t>(-1)) != 0)
        ThrowErrno("chown");
    }
  }
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(dir.binary().string());

  SpawnActions actions;
  // File actions run in the order they were added, so the folder is changed before the files are
  // opened.
  posix_spawn_file_actions_addchdir_np(&actions.actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 1, (scratch() / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions.actions, 2, (scratch() / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Whatever the test runner left open stays out, so that any descriptor the
  // game finds came from the launcher.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  // Its own process group, so that a launcher that hangs goes with its helpers.
  SpawnAttributes attributes;
  // A child inherits the signal mask. The empty one keeps signals that the test runner blocked
  // from staying blocked in the launcher.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  // Zero makes the child's own pid the group id, which the kill(-pid) calls rely on.
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  // Without these flags the mask and the group set above would be ignored.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  auto argv_pointers = CStrings(argv);
  auto env_pointers = CStrings(env);
  // Taken before the spawn, so that times measured from it include the start of the process.
  started_at_ = Clock::now();
  const int error = ::posix_spawnp(&pid_, argv[0].c_str(), &actions.actions, &attributes.attributes,
                                   argv_pointers.data(), env_pointers.data());
  // posix_spawnp returns its error instead of setting errno, so ThrowErrno would not do. As the
  // constructor throws, the destructor does not run and no unset pid is killed.
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + argv[0]);
}

Launcher::~Launcher() {
  // An empty exit code means the child has not been reaped, so pid_ still belongs to it. After
  // reaping, the system may give the number to another process, and a kill could hit that one.
  if (!exit_code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Launcher::Reap(int status) { exit_code_ = ExitCodeOf(status); }

bool Launcher::Running() {
  if (exit_code_) return false;
  int status = 0;
  // This call can reap the child, and a status can be fetched only once, so it is stored at once
  // for WaitExit and the destructor.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    Reap(status);
    return false;
  }
  return true;
}

std::optional<int> Launcher::WaitExit(std::chrono::milliseconds timeout) {
  // The stored code makes repeated calls possible. After a timeout the first call returns nothing,
  // and later ones return the -1 stored below.
  if (exit_code_) return exit_code_;
  const auto status = ReapWithin(pid_, timeout, /*kill_group=*/true);
  if (!status) {
    exit_code_ = -1;  // killed and reaped by ReapWithin
    ADD_FAILURE() << "the launcher did not end within " << timeout.count()
                  << " ms and was killed; stderr:\n"
                  << Stderr();
    return std::nullopt;
  }
  Reap(*status);
  return exit_code_;
}

bool Launcher::StaysAlive(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so an exit during the final sleep is noticed and a span of zero still checks
  // once.
  return Running();
}

std::string Launcher::Stderr() const { return ReadWholeFile(scratch() / "stderr.txt"); }

// --- Commands.
CommandResult RunCommand(const std::vector<std::string>& argv_in,
                         std::chrono::milliseconds timeout) {
  CommandResult result;
  int pipe_fds[2];
  // Both ends close when the command is executed; the child keeps only the copy that dup2 puts on
  // its standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = argv_in;
  auto argv_pointers = CStrings(argv);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0].c_str(), &actions.actions, nullptr,
                                   argv_pointers.data(), environ);
  ::close(pipe_fds[1]);
  // The parent's write end is already closed at this point. While it stayed open, the read below
  // would not see the end of the output.
  if (error != 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(error);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out again on every round, so a command that keeps printing cannot stretch the
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writer has closed the pipe, which is the normal end.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The command may close its output just before it exits, so it gets at least 100 ms more even
  // when the time is used up. With 30 ms left it still gets 100.
  const auto status = ReapWithin(pid, std::max(left, 100ms), /*kill_group=*/false);
  // A command that had to be killed has status -1; the output read until then is kept.
  result.status = status ? ExitCodeOf(*status) : -1;
  return result;
}

// --- Windows.
std::vector<WindowId> VisibleWindows(pid_t pid) {
  // A failed search prints no ids and so looks the same as a process without windows.
  const auto result =
      RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, 5s);
  std::vector<WindowId> ids;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<WindowId> WaitForWindow(pid_t pid, std::chrono::milliseconds deadline,
                                      const std::function<bool(const WindowId&)>& accept) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (const auto& id : VisibleWindows(pid)) {
      // With an empty accept the first visible window will do.
      if (!accept || accept(id)) return id;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<WindowId> WaitForWindowTitled(pid_t pid, const std::string& title,
                                            std::chrono::milliseconds deadline) {
  // The title is part of the polling, because a window can become visible before it has its final
  // title.
  return WaitForWindow(pid, deadline, [&](const WindowId& id) { return WindowTitle(id) == title; });
}

std::string WindowTitle(const WindowId& id) {
  // xdotool ends the name with one line feed of its own.
  std::string name = RunCommand({"xdotool", "getwindowname", id}, 5s).out;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<Geometry> ClientGeometry(const WindowId& id) {
  const auto result = RunCommand({"xwininfo", "-id", id}, 5s);
  const auto x = NumberAfter(result.out, "Absolute upper-left X:");
  const auto y = NumberAfter(result.out, "Absolute upper-left Y:");
  const auto width = NumberAfter(result.out, "Width:");
  const auto height = NumberAfter(result.out, "Height:");
  // All four numbers are needed; a window that has gone in the meantime gives none of them.
  if (!x || !y || !width || !height) return std::nullopt;
  return Geometry{*x, *y, *width, *height};
}

SizeHints NormalHints(const WindowId& id) {
  const auto result = RunCommand({"xprop", "-id", id, "WM_NORMAL_HINTS"}, 5s);
  return {SizeAfter(result.out, "program specified minimum size:"),
          SizeAfter(result.out, "program specified maximum size:")};
}

std::vector<std::string> AllowedActions(const WindowId& id) {
  const std::string out = RunCommand({"xprop", "-id", id, "_NET_WM_ALLOWED_ACTIONS"}, 5s).out;
  std::vector<std::string> actions;
  const std::size_t equals = out.find('=');
  // xprop prints no "=" for a property that is not set, so the list stays empty.
  if (equals == std::string::npos) return actions;
  std::istringstream list(out.substr(equals + 1));
  std::string action;
  while (std::getline(list, action, ',')) {
    const std::size_t first = action.find_first_not_of(" \n");
    const std::size_t last = action.find_last_not_of(" \n");
    // Cuts the blanks and the line feed off: " = A, B" followed by a line feed gives "A" and "B".
    if (first != std::string::npos) actions.push_back(action.substr(first, last - first + 1));
  }
  return actions;
}

std::optional<std::array<unsigned long, 5>> MotifHints(const WindowId& id) {
  const std::string out = RunCommand({"xprop", "-id", id, "_MOTIF_WM_HINTS"}, 5s).out;
  const std::size_t equals = out.find('=');
  if (equals == std::string::npos) return std::nullopt;
  std::array<unsigned long, 5> fields{};
  // %lx accepts the 0x prefix that xprop prints. All five fields must be read, otherwise the
  // result is empty.
  if (std::sscanf(out.c_str() + equals + 1, " %lx, %lx, %lx, %lx, %lx", &fields[0], &fields[1],
                  &fields[2], &fields[3], &fields[4]) != 5) {
    return std::nullopt;
  }
  return fields;
}

std::pair<int, int> ScreenSize() {
  const auto result = RunCommand({"xdotool", "getdisplaygeometry"}, 5s);
  int width = 0;
  int height = 0;
  // If the command fails, both numbers stay 0.
  std::sscanf(result.out.c_str(), "%d %d", &width, &height);
  return {width, height};
}

// --sync waits until the window is active before the key is sent, and --clearmodifiers lifts
// modifier keys that are held down. True means that xdotool succeeded, not that the window
// reacted.
bool PressKey(const WindowId& id, const std::string& key) {
  return RunCommand({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", key}, 5s)
             .status == 0;
}

bool CloseLikeUser(const WindowId& id) { return PressKey(id, "alt+F4"); }

// --- Screenshots.
std::array<std::uint8_t, 3> Image::At(int x, int y) const {
  // Rows lie one after another with three bytes a pixel: with a width of 10, x 2 and y 1 start at
  // (10 + 2) * 3 = 36. Callers must keep x and y inside the image.
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(x)) *
                         3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

fs::path ArtifactDir() {
  const char* chosen = std::getenv("QUENWICK_E2E_ARTIFACTS");
  // An empty variable is treated like one that is not set.
  const fs::path dir = chosen != nullptr && *chosen != '\0'
                           ? fs::path(chosen)
                           : fs::temp_directory_path() / "quenwick-e2e-artifacts";
  fs::create_directories(dir);
  return dir;
}

// The picture is written to file first and then read back, so it stays there for a look after the
// test.
std::optional<Image> Screenshot(const fs::path& file) {
  const auto result = RunCommand({"import", "-window", "root", "png:" + file.string()}, 15s);
  if (result.status != 0) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (pixbuf == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  Image image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgb.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                    3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // A row may end in padding, so rows are found by stride: five RGB pixels take 15 bytes but
      // may have a stride of 16. Copying three bytes also leaves out an alpha channel, so
      // Image::At can count on tightly packed RGB.
      const guchar* p = pixels + y * stride + x * channels;
      image.rgb.insert(image.rgb.end(), p, p + 3);
    }
  }
  g_object_unref(pixbuf);
  return image;
}

// --- HttpServer.
HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) ThrowErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // getsockname below finds out which one it was.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ThrowErrno("bind");
  if (::listen(listen_fd_, 16) != 0) ThrowErrno("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ThrowErrno("getsockname");
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    // The flag is set under the lock so that a handler cannot miss the wake-up between testing it
    // and going to sleep. The lock is released before the joins, since the threads need it to read
    // the flag.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  acceptor_.join();
  // The acceptor has stopped, so nobody adds to connections_ any more.
  for (auto& connection : connections_) connection.join();
  ::close(listen_fd_);
}

void HttpServer::Serve(const std::string& target, HttpResponse response) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier answer for the same target. A request that is already waiting out its
  // delay keeps the copy it took.
  routes_[target] = std::move(response);
}

std::string HttpServer::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The target must match exactly, query string included.
std::vector<HttpRequest> HttpServer::RequestsFor(const std::string& target) const {
  std::vector<HttpRequest> matching;
  for (const auto& request : Requests()) {
    if (request.target == target) matching.push_back(request);
  }
  return matching;
}

std::optional<HttpRequest> HttpServer::WaitForRequest(const std::string& target, bool answered,
                                                      std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (const auto& request : RequestsFor(target)) {
      // Without answered, a request counts once its head has been read; with it, only after the
      // whole response has been sent.
      if (!answered || request.answered) return request;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void HttpServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd pfd{listen_fd_, POLLIN, 0};
    // Waits 50 ms at most, so that stopping_ is looked at again soon even when nobody connects.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection gets a thread of its own, so a delayed or unanswered request does not hold
    // up the others. The threads are joined in the destructor.
    connections_.emplace_back([this, fd] { HandleConnection(fd); });
  }
}

void HttpServer::HandleConnection(int fd) {
  auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  std::string head;
  // The limit covers the whole head, so a client that connects and sends nothing gives its thread
  // back after ten seconds.
  const auto read_until = std::chrono::steady_clock::now() + 10s;
  // The head ends at the first empty line. It may arrive in several pieces, so the search runs
  // over all that has been collected.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopped() || std::chrono::steady_clock::now() >= read_until) {
      ::close(fd);
      return;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string request_line = head.substr(0, head.find("\r\n"));
  std::istringstream words(request_line);
  HttpRequest request;
  // "GET /a HTTP/1.1" gives the method "GET" and the target "/a"; the version is not used.
  words >> request.method >> request.target;
  request.received = Clock::now();

  std::size_t index = 0;
  std::optional<HttpResponse> route;
  {
    std::unique_lock lock(mutex_);
    // An index stays right while other connections append to requests_; a reference could dangle
    // once the vector grows.
    index = requests_.size();
    requests_.push_back(request);
    // The route is copied, so the lock need not be held while answering. Any method other than GET
    // gets the 404 below, even for a known target.
    if (auto it = routes_.find(request.target); it != routes_.end() && request.method == "GET")
      route = it->second;
  }
  HttpResponse response =
      route.value_or(HttpResponse{404, "text/plain", {}, "not found", 0ms, false});
  {
    std::unique_lock lock(mutex_);
    if (response.never_answer) {
      // Waiting lets go of the mutex, so other connections carry on. This client gets no answer
      // until the server stops.
      stopping_cv_.wait(lock, [this] { return stopping_; });
    } else if (response.delay > 0ms) {
      stopping_cv_.wait_for(lock, response.delay, [this] { return stopping_; });
    }
    // The server is stopping, so the connection is closed without an answer and the request stays
    // marked as unanswered.
    if (stopping_) {
      lock.unlock();
      ::close(fd);
      return;
    }
  }

  std::string reason = response.status == 200   ? "OK"
                       : response.status == 404 ? "Not Found"
                                                : "Status";
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // no-store keeps the client from answering a later load out of its cache, where the server would
  // not see it. Each connection carries one request.
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    // A client that has already gone would otherwise raise SIGPIPE and end the whole test process;
    // with this flag send just fails.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only a response that was sent completely counts as answered.
  if (rest.empty()) {
    std::lock_guard lock(mutex_);
    requests_[index].answered = Clock::now();
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void ExpectCentred(const Geometry& client) {
  const auto [screen_width, screen_height] = ScreenSize();
  // Compares the middle of the window with the middle of the screen: x 340 and width 600 on a 1280
  // wide screen give 340 + 300 - 640 = 0. The 40 pixels leave room for the window manager's frame,
  // which the client area does not include.
  EXPECT_LE(std::abs(client.x + client.width / 2 - screen_width / 2), 40)
      << "client x " << client.x;
  EXPECT_LE(std::abs(client.y + client.height / 2 - screen_height / 2), 40)
      << "client y " << client.y;
}

}  // namespace quenwick::e2e
