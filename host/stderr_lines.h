#pragma once
// Lines for standard error that never hold up the thread that says them.
// stderr may be a pipe that nobody reads (a game manager that starts the
// launcher and never looks at its output): once the pipe is full, a write
// waits until someone reads, which may be never. So the lines go to a queue
// of bounded length, and a thread of the writer's own writes them out; a
// line that finds the queue full is dropped. And since the page decides how
// many of some lines there are (a closed window each), those are capped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quenwick::host {

// How long the end of the process waits for the lines said so far. A write
// that has not returned after kStderrStuckWrite is taken for a stream nobody
// reads, and the end goes on: such a pipe costs the player next to nothing.
// A stream that takes its lines may take up to kStderrFlushMost for all of
// them, which a busy machine needs to get the writer's thread going at all.
inline constexpr std::chrono::milliseconds kStderrStuckWrite{100};
inline constexpr std::chrono::milliseconds kStderrFlushMost{1000};

class LineWriter {
 public:
  // Writes the bytes (a line and its end) to the stream, however long that
  // takes; false once the stream is gone for good, after which nothing more
  // is tried. Called on the writer's thread only, one line at a time.
  using Sink = std::function<bool(std::string_view)>;
  // More than the launcher says in a run, the page's capped lines included.
  static constexpr std::size_t kMostWaiting = 64;

  explicit LineWriter(Sink sink, std::size_t most_waiting = kMostWaiting);
  // Waits for the write under way, so only for a sink that returns: the
  // process's own writer is never destroyed (the process ends where it is).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` and its end ('\n') and returns at once, from any thread;
  // with `most_waiting` lines still waiting it is dropped. The thread is
  // started with the first line: a run that says nothing has none.
  void Say(std::string_view line) noexcept;
  // Waits until every line queued before the call is written (or given up,
  // the stream gone): true when they all are. False once one write has been
  // under way for `stuck` (counted from the write's start, which may be long
  // before the call), or `most` has passed since the call.
  bool Flush(std::chrono::milliseconds stuck, std::chrono::milliseconds most) noexcept;
  // Lines dropped because the queue was full.
  std::size_t dropped() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The lines of one kind that something outside the launcher causes, capped:
// the first `most` are said, then `over` once, then nothing. Safe from any
// thread.
class LineCap {
 public:
  LineCap(std::size_t most, std::string over);
  // What to say for the next line of the kind: the line itself while under
  // the cap, `over` at the first line past it, nothing after that.
  std::optional<std::string> Next(std::string line);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared by copies: one cap, however copied
};

// --- The process's own stderr (host/linux/posix_stderr.cpp,
// host/windows/win_stderr.cpp).

// One line on standard error, when the process has one; never waits on it.
void SayOnStderr(std::string_view line) noexcept;
// Waits for the lines said so far to be written, within kStderrStuckWrite
// and kStderrFlushMost: for the end of the process, which would take them
// with it.
void FlushStderr() noexcept;

}  // namespace quenwick::host
