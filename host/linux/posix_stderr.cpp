// The process's stderr, fd 2, written by the line writer's thread
// (host/stderr_lines.h). The descriptor is left as it is: O_NONBLOCK would
// change it for every process that shares it, the game included.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/stderr_lines.h"

namespace quenwick::host {
namespace {

// A reader that has gone makes the write raise SIGPIPE, which would end the
// process before it starts the game. The signal is held on the writer's
// thread alone (the write's SIGPIPE goes to the thread that wrote), and
// taken back once the write has failed with EPIPE.
bool WriteToStderr(std::string_view text) {
  static thread_local bool pipe_signal_held = false;
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (!pipe_signal_held) {
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    pipe_signal_held = true;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      const timespec none{};
      while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
      }
    }
    return false;
  }
  return true;
}

LineWriter& Writer() {
  // Never destroyed: the process ends without running destructors, and a
  // thread may still wait on the stream then.
  static LineWriter* const writer = new LineWriter(&WriteToStderr);
  return *writer;
}

}  // namespace

void SayOnStderr(std::string_view line) noexcept { Writer().Say(line); }

void FlushStderr() noexcept { Writer().Flush(kStderrStuckWrite, kStderrFlushMost); }

}  // namespace quenwick::host
