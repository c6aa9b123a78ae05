#pragma once
// Starting the game: an executable file run directly, with no shell and no PATH
// search, detached from the launcher so that it outlives it.

#include <sys/types.h>

#include <string>

namespace quenwick::host {

// True for a regular file (after following links) that we may execute.
bool IsExecutableFile(const std::string& path);

// Starts `path` with argv {path}, the environment `envp` (NULL-terminated),
// the launcher's working directory, no descriptor above 2, an empty signal mask and every signal at
// its default action, in a session of its own. Returns the child's pid, or -1
// with errno set when it could not be started (exec failures included). The
// caller reaps the child.
pid_t SpawnDetached(const std::string& path, char* const envp[]);

namespace detail {
// The same contract by fork and execve, for C libraries whose posix_spawn
// cannot close every inherited descriptor (glibc before 2.34). Built
// everywhere, so that it is tested where the other one is used.
pid_t SpawnDetachedByFork(const std::string& path, char* const envp[]);
}  // namespace detail

}  // namespace quenwick::host
