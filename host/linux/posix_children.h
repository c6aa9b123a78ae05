#pragma once
// The end of the process: the browser's helper processes are our children and
// would otherwise outlive us (a page busy in a script loop keeps its web
// process running long after its connection to us is gone).

#include <sys/types.h>

#include <vector>

namespace quenwick::host {

// The browser's helpers below `parent`: its children in its own session that
// run WebKit's web or network process, or the sandbox or bus proxy that holds
// one, with everything below them. Never the game (it has a session of its
// own) nor a program opened for a document. Read from /proc; empty when /proc
// cannot be read.
std::vector<pid_t> BrowserProcesses(pid_t parent);

// Kills the browser's helpers below us with SIGKILL, without waiting for them.
void KillBrowserProcesses();

// Ends the process at once with exit code 0, after killing the browser's
// helpers and flushing stdio. Nothing is torn down.
[[noreturn]] void EndProcess();

}  // namespace quenwick::host
