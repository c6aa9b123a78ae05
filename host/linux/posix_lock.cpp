#include "host/linux/posix_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quenwick::host {

FolderLock LockFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderLock::kUnusable;
  // flock, not fcntl locks: those would be dropped whenever any descriptor of
  // the folder closes (GLib and GTK open it now and then).
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FolderLock::kHeld;  // fd stays open on purpose: it is the lock
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? FolderLock::kTaken : FolderLock::kUnusable;
}

}  // namespace quenwick::host
