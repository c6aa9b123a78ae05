// The process's standard error handle, written by the line writer's thread
// (host/stderr_lines.h). A GUI program has one only when it was started
// with one (from a console, or with its output redirected).

#include <windows.h>

#include "host/stderr_lines.h"

namespace quenwick::host {
namespace {

// WriteFile on a pipe does not return until the reader has taken what did
// not fit ("CreatePipe"), which may be never; this thread alone waits.
bool WriteToStderr(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD size = text.size() > 0x10000 ? 0x10000 : DWORD(text.size());
    if (!WriteFile(err, text.data(), size, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

LineWriter& Writer() {
  // Never destroyed: the process ends with TerminateProcess, and a thread
  // may still wait on the stream then.
  static LineWriter* const writer = new LineWriter(&WriteToStderr);
  return *writer;
}

}  // namespace

void SayOnStderr(std::string_view line) noexcept {
  // No thread for a process without the handle, which is most runs.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  Writer().Say(line);
}

void FlushStderr() noexcept { Writer().Flush(kStderrStuckWrite, kStderrFlushMost); }

}  // namespace quenwick::host
