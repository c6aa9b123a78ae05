#pragma once
// One launcher per folder: a lock on the launcher's folder, held by the open
// descriptor for the life of the process and dropped by the kernel however the
// process ends, so that nothing is left behind.

#include <string>

namespace quenwick::host {

enum class FolderLock {
  kHeld,      // ours until the process ends
  kTaken,     // another launcher of this folder holds it
  kUnusable,  // the folder cannot be locked; run without the lock
};

// Takes the lock on `folder` without waiting. Needs only read access to the
// folder, so a read-only folder works; the descriptor is close-on-exec and is
// never handed to the game.
FolderLock LockFolder(const std::string& folder);

}  // namespace quenwick::host
