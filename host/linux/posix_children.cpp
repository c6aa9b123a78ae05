#include "host/linux/posix_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/stderr_lines.h"

namespace quenwick::host {
namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  std::string name;  // comm: the executable's name cut to 15 bytes
};

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...". The name may
// hold blanks and parentheses itself, so the fields after it are found from
// its last ')'.
std::optional<ProcessEntry> ReadProcess(pid_t pid) {
  const auto stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = stat->substr(open + 1, close - open - 1);
  char state = 0;
  long parent = 0, group = 0, session = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group,
                  &session) != 4) {
    return std::nullopt;
  }
  entry.parent = static_cast<pid_t>(parent);
  entry.session = static_cast<pid_t>(session);
  return entry;
}

// WebKitWebProcess, WebKitNetworkProcess (cut to "WebKitWebProces" and
// "WebKitNetworkPr"), and the sandbox's bwrap and xdg-dbus-proxy around them.
bool IsBrowserHelper(std::string_view name) {
  return name.starts_with("WebKit") || name == "bwrap" || name == "xdg-dbus-proxy";
}

}  // namespace

std::vector<pid_t> BrowserProcesses(pid_t parent) {
  std::multimap<pid_t, ProcessEntry> by_parent;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto entry = ReadProcess(static_cast<pid_t>(pid))) by_parent.emplace(entry->parent, *entry);
  }
  ::closedir(proc);

  const std::optional<ProcessEntry> self = ReadProcess(parent);
  if (!self) return {};
  std::vector<pid_t> found;
  const auto [first, last] = by_parent.equal_range(parent);
  for (auto it = first; it != last; ++it) {
    const ProcessEntry& child = it->second;
    // The game runs in a session of its own; whatever we started in ours under
    // one of these names is the browser's.
    if (child.session == self->session && IsBrowserHelper(child.name)) found.push_back(child.pid);
  }
  // And everything below them, however deep: the sandbox's own children.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [below, end] = by_parent.equal_range(found[i]);
    for (auto it = below; it != end; ++it) found.push_back(it->second.pid);
  }
  return found;
}

void KillBrowserProcesses() {
  // Parents come first in the list, so none of them can start another helper
  // once its children are being killed.
  for (const pid_t pid : BrowserProcesses(::getpid())) ::kill(pid, SIGKILL);
}

void EndProcess() {
  // Nothing is left to save: the game is started. Tearing the browser down
  // instead could wait on a page that does not want to go.
  KillBrowserProcesses();
  // What we said on stderr, but never held up by a pipe nobody reads.
  FlushStderr();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quenwick::host
