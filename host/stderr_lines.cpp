#include "host/stderr_lines.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace quenwick::host {

struct LineWriter::State {
  Sink sink;
  std::size_t most_waiting;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;  // each with its line end
  std::uint64_t queued = 0;         // lines taken into the queue, ever
  std::uint64_t done = 0;           // of those, written or given up
  std::size_t dropped = 0;
  bool gone = false;  // the sink said the stream is gone: nothing more is tried
  bool stop = false;  // the writer is being destroyed
  bool started = false;
  // When the write under way began; nullopt between writes.
  std::optional<std::chrono::steady_clock::time_point> writing_since;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !waiting.empty(); });
      if (waiting.empty()) return;  // stopping, and nothing left
      std::string text = std::move(waiting.front());
      waiting.pop_front();
      const bool try_it = !gone;
      if (try_it) {
        writing_since = std::chrono::steady_clock::now();
        changed.notify_all();  // a flush that waits sees a write that sticks
      }
      // The write, which may wait on the stream for ever, holds no lock:
      // Say never waits on it.
      lock.unlock();
      bool written = false;
      if (try_it) {
        try {
          written = sink(text);
        } catch (...) {
        }
      }
      lock.lock();
      writing_since.reset();
      if (try_it && !written) gone = true;
      ++done;
      changed.notify_all();
    }
  }
};

LineWriter::LineWriter(Sink sink, std::size_t most_waiting) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->most_waiting = most_waiting;
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Say(std::string_view line) noexcept {
  try {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& state = *state_;
    if (state.stop || state.gone) return;
    if (state.waiting.size() >= state.most_waiting) {
      ++state.dropped;
      return;
    }
    if (!state.started) {
      // Held by the thread too: the state outlives whatever of it is left.
      thread_ = std::thread([held = state_] { held->Run(); });
      state.started = true;
    }
    state.waiting.push_back(std::move(text));
    ++state.queued;
    state.changed.notify_all();
  } catch (...) {
    // No memory or no thread: the line is lost, the caller goes on.
  }
}

bool LineWriter::Flush(std::chrono::milliseconds stuck, std::chrono::milliseconds most) noexcept {
  try {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& state = *state_;
    const std::uint64_t target = state.queued;
    const Clock::time_point end = Clock::now() + most;
    for (;;) {
      if (state.done >= target) return true;
      Clock::time_point until = end;
      if (state.writing_since) until = std::min(until, *state.writing_since + stuck);
      if (Clock::now() >= until) return false;
      // Woken at each line written; the bounds are looked at again then.
      state.changed.wait_until(lock, until);
    }
  } catch (...) {
    return false;
  }
}

std::size_t LineWriter::dropped() const noexcept {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dropped;
}

struct LineCap::State {
  std::mutex mutex;
  std::size_t left;
  std::string over;
  bool over_said = false;
};

LineCap::LineCap(std::size_t most, std::string over) : state_(std::make_shared<State>()) {
  state_->left = most;
  state_->over = std::move(over);
}

std::optional<std::string> LineCap::Next(std::string line) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& state = *state_;
  if (state.left > 0) {
    --state.left;
    return line;
  }
  if (state.over_said) return std::nullopt;
  state.over_said = true;
  return state.over;
}

}  // namespace quenwick::host
