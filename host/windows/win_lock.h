#pragma once
// One launcher per folder on Windows: a named mutex whose name comes from the
// folder's full path. Nothing is written, and the system drops the mutex with
// the last handle to it, however the launcher ends.

#include <string>

namespace quenwick::host {

enum class FolderLock {
  kHeld,      // ours until the process ends
  kTaken,     // another launcher of this folder holds it
  kUnusable,  // no mutex could be made; run without the lock
};

// `folder` as the file system names it: full, long names, links followed,
// without the \\?\ prefix; as written, made full, when it cannot be opened.
std::wstring FinalFolderPath(const std::wstring& folder);

// The mutex's name for `folder`: the same for every spelling of one folder
// (case, a trailing separator, "/" for "\", a relative or 8.3 name, a link
// followed), distinct for distinct folders.
std::string FolderLockName(const std::string& folder);

// Takes the lock of `folder` for the rest of the process, without waiting.
FolderLock LockFolder(const std::string& folder);

}  // namespace quenwick::host
