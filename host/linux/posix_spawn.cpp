#include "host/linux/posix_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// posix_spawn can close every inherited descriptor only from glibc 2.34 on
// (posix_spawn_file_actions_addclosefrom_np). The release is built against
// glibc 2.31 so that it runs on older systems; there the child is forked by
// hand and does the same steps itself.
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
#define QUENWICK_SPAWN_CLOSEFROM 1
#endif
#endif

// Linux 5.9; the same number on every architecture. Headers older than the
// kernel may lack it.
#ifndef __NR_close_range
#define __NR_close_range 436
#endif

namespace quenwick::host {
namespace {

#ifdef QUENWICK_SPAWN_CLOSEFROM
// Owns the spawn attribute and file-action objects for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // sigaction refuses these two; leave them out rather than rely on glibc
    // ignoring the failure in the child.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    // A session of its own: the game must not die with the launcher's
    // terminal or process group.
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    // GTK, WebKit and GLib open descriptors without close-on-exec now and
    // then; the game gets none of them.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

pid_t SpawnWithPosixSpawn(const std::string& path, char* const envp[]) {
  SpawnSetup setup;
  int rc = setup.Prepare();
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // posix_spawn, not posix_spawnp: a name without a slash is a file in the
  // current directory, never something found on PATH.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv, envp);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}
#endif

// Everything below runs in the forked child of a threaded process: system
// calls only, no allocation, no locks.

bool CloseRange(unsigned first, unsigned last) {
  if (first > last) return true;
  return syscall(__NR_close_range, first, last, 0U) == 0;
}

// Kernels before 5.9 have no close_range: close what /proc lists, else every
// number up to the descriptor limit.
void CloseEachAbove2Except(int keep) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // linux_dirent64: inode, offset, record length, type, name.
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const char* record = buffer + at;
        unsigned short length;
        std::memcpy(&length, record + 16, sizeof length);
        const char* name = record + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd > 2 && fd != dir && fd != keep) close(fd);
        at += length;
      }
    }
    close(dir);
    return;
  }
  rlimit limit{};
  int top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < top; ++fd) {
    if (fd != keep) close(fd);
  }
}

[[noreturn]] void RunChild(const char* path, char* const argv[], char* const envp[], int report) {
  // Dispositions first, while every signal is still blocked, then the mask.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    sigaction(signal_number, &default_action, nullptr);  // glibc's own signals refuse
  }
  int error = 0;
  if (setsid() < 0) error = errno;
  // The report pipe stays open until exec closes it; it may sit below 3 when
  // the launcher was started without standard descriptors.
  const unsigned keep = static_cast<unsigned>(report);
  const bool closed =
      keep > 2 ? CloseRange(3, keep - 1) && CloseRange(keep + 1, ~0U) : CloseRange(3, ~0U);
  if (error == 0 && !closed) CloseEachAbove2Except(report);
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    error = errno;
  }
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

pid_t detail::SpawnDetachedByFork(const std::string& path, char* const envp[]) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The child tells why exec failed through this pipe; a successful exec
  // closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  // No handler of ours may run in the child before the dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    RunChild(path.c_str(), argv, envp, report[1]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = fork_error;
    return -1;
  }
  int child_error = 0;
  ssize_t n;
  while ((n = read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = child_error;
    return -1;
  }
  return pid;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

pid_t SpawnDetached(const std::string& path, char* const envp[]) {
#ifdef QUENWICK_SPAWN_CLOSEFROM
  return SpawnWithPosixSpawn(path, envp);
#else
  return detail::SpawnDetachedByFork(path, envp);
#endif
}

}  // namespace quenwick::host
