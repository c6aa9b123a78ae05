#pragma once
// Files and the shell on Windows: the questions the launcher asks of paths,
// the current directory, and the shell's "open".

#include <string>

namespace quenwick::host {

// The running executable's full path (GetModuleFileNameW), UTF-8.
std::string ExecutablePath();

// True for an existing entry that is not a folder, after following links;
// false for an empty path. Relative paths are taken from the current
// directory. When the attributes cannot be read for another reason than a
// missing file (access denied, sharing), the folder's listing decides.
bool IsRegularFile(const std::string& path);

// Removes the folder `path` and all it holds without ever following a link:
// a junction or a symbolic link met on the way is removed itself, never what
// it points at, and a `path` that is one is removed the same way. Every
// folder it walks stays open, without sharing deletion, until its contents
// are gone, so that no folder on the way can be swapped for a link meanwhile.
// What cannot be removed (a file held open, a read-only file with other names
// too: a hard link) stays; false when anything did.
bool RemoveTreeWithoutFollowingLinks(const std::wstring& path);

// Makes `path` the current directory; throws HostError with the system's
// reason when it cannot.
void ChangeDirectory(const std::string& path);

// From now on a call of this thread's on a drive that is not ready (an empty
// card reader or DVD drive) fails instead of showing the system's "No Disk"
// box, which would hold the thread until the player answered it. The
// process's error mode, which the programs it starts inherit, stays as it was.
void FailCriticalErrorsOnThisThread();

// The shell's "open" of `path`: a program starts, a document opens in the
// program registered for it; the current directory is the opened program's
// working directory. Does not wait, reports nothing and shows no dialog.
void OpenFile(const std::string& path);

}  // namespace quenwick::host
