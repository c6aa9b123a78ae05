// Reading tavro.ini on POSIX: the options format's one touch of the file system.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "host/linux/scoped_fd.h"
#include "options/options.h"

namespace quenwick {
namespace {

using host::ScopedFd;

// Keeps a writer that locks the file out while we read it, as Windows' share
// mode does. A writer that doesn't lock is not stopped; flock is advisory.
// Returns false only when a writer holds the file; file systems without flock
// (ENOLCK, EINVAL, EOPNOTSUPP on some network mounts) read unlocked.
bool LockShared(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK;
}

}  // namespace

std::optional<std::vector<std::string>> LoadOptionLines(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const ScopedFd fd(raw);
  if (!LockShared(fd.get())) return std::nullopt;

  // A folder opens read-only but its read() fails with EISDIR, which lands here.
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    // Also keeps an endless source such as a FIFO from filling memory.
    if (static_cast<std::size_t>(got) > kMaxOptionFileBytes - bytes.size()) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return SplitOptionLines(DecodeOptionBytes(bytes));
}

}  // namespace quenwick
