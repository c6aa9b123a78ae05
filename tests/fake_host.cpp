/*
 * Stands in for a real window host in tests, with a queue of posted events and a clock that moves
 * when a test advances it. Posted closures run in order and call the event handler; due timers
 * tick after the queue is empty. Requests such as navigation, icons and opened files are recorded
 * for the test to inspect, and settable errors and hooks let it force failures or act in the
 * middle of a call. Once `terminated` is set, dispatching stops. Free helpers convert text and
 * manage temporary folders.
 */
#include "tests/fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "host/page_address.h"

namespace quenwick::testing {

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  // Going through char8_t makes the path read the bytes as UTF-8, whatever the platform's narrow
  // encoding is.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// Adds no byte order mark. U+00E9 becomes 00 E9 in big-endian order and E9 00 otherwise.
std::string Utf16Bytes(const std::u16string& text, bool big_endian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

std::string MakeTempFolder(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary folder: " << error.message();
    return "";
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(std::random_device{}());
  // The bounds are inclusive: 62 characters and the terminator make sizeof 63, so the last index
  // is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const std::filesystem::path folder = temp / PathFromUtf8(name);
    if (std::filesystem::create_directory(folder, error)) return Utf8FromPath(folder);
    if (error) break;  // false without an error: the name was taken
  }
  ADD_FAILURE() << "cannot make a folder in " << temp << ": " << error.message();
  return "";
}

bool LeaveFolder() {
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  // Linux gives no current folder once it was removed.
  if (error || here.root_path().empty()) here = std::filesystem::temp_directory_path(error);
  if (error) return false;
  std::filesystem::current_path(here.root_path(), error);
  return !error;
}

void FakeHost::Post(std::function<void()> event) { queue_.push_back(std::move(event)); }

void FakeHost::PostUserClose() {
  // events_ is read when the closure runs, not when it is posted, so the handler must be set by
  // the time of dispatch.
  Post([this] { events_->OnCloseRequest(); });
}

void FakeHost::PostDocumentComplete(std::optional<std::string> text) {
  Post([this, text] { events_->OnDocumentComplete(text); });
}

void FakeHost::PostBrowserLoss() {
  Post([this] {
    // Cleared first, so the handler already finds the browser unavailable.
    browser_available = false;
    events_->OnBrowserUnavailable();
  });
}

void FakeHost::PostToolkitLoss() {
  Post([this] {
    events_->OnToolkitGone();
    // Set after the handler has run; events still queued behind this one are then left
    // undelivered.
    terminated = true;
  });
}

void FakeHost::PostQueryEndSession() {
  Post([this] { end_session_answers.push_back(events_->OnQueryEndSession()); });
}

void FakeHost::PostSessionEnd() {
  Post([this] {
    events_->OnSessionEnd();
    terminated = true;
  });
}

bool FakeHost::DispatchPending() {
  bool did = false;
  while (!terminated && !queue_.empty()) {
    // Taken out of the queue before it runs, because the event may post further ones; those are
    // run in this same loop.
    auto event = std::move(queue_.front());
    queue_.pop_front();
    event();
    did = true;
  }
  // Ticks come only when no other event waits, one per due timer.
  std::vector<TimerId> due;
  // Only ids are collected, since a tick may start or stop timers and so change the map during the
  // walk.
  for (const auto& [id, timer] : timers_) {
    if (timer.deadline <= now_ms) due.push_back(id);
  }
  for (TimerId id : due) {
    if (terminated) break;
    auto it = timers_.find(id);
    // An earlier tick may have stopped this timer or moved its deadline.
    if (it == timers_.end() || it->second.deadline > now_ms) continue;
    // Counted from the present time, so missed ticks are not made up: a 100 ms timer due at 100
    // but dispatched at 250 ticks once and is next due at 350.
    it->second.deadline = now_ms + it->second.interval;
    // A copy, because the tick may stop its own timer and so destroy the stored function while it
    // runs.
    auto tick = it->second.tick;
    tick();
    did = true;
  }
  return did;
}

void FakeHost::HandlePendingEvents() {
  // Bounded like the real one, so a test cannot spin forever.
  for (int i = 0; i < 1000 && !terminated && DispatchPending(); ++i) {
  }
}

// Jumps from deadline to deadline so that each tick sees its own time. From 0 with a 100 ms timer,
// Advance(250) ticks at 100 and 200 and leaves the clock at 250. If a handler ends the run, the
// clock stays where it was.
void FakeHost::Advance(std::int64_t ms) {
  const std::int64_t target = now_ms + ms;
  for (;;) {
    HandlePendingEvents();
    if (terminated) return;
    std::optional<std::int64_t> next;
    for (const auto& [id, timer] : timers_) {
      if (!next || timer.deadline < *next) next = timer.deadline;
    }
    if (!next || *next > target) break;
    // A deadline already in the past must not turn the clock back.
    now_ms = std::max(now_ms, *next);
  }
  now_ms = target;
}

void FakeHost::Run() {
  shown = true;
  Pump();
}

// The request is counted at once, but the end waits its turn behind events already posted.
void FakeHost::RequestEnd() {
  ++end_requests;
  Post([this] { terminated = true; });
}

void FakeHost::LoadApplicationIcon(const std::string& path) {
  if (icon_error) throw HostError(*icon_error);
  icons.push_back(path);
}

void FakeHost::ShowErrorReport(const std::string& message) {
  errors.push_back(message);
  if (during_error_report) {
    // The hook is moved out and cleared before it runs, so it fires once and a report shown from
    // inside it does not enter it again.
    auto nested = std::move(during_error_report);
    during_error_report = nullptr;
    nested();
  }
}

// grant_width decides what the window really gets. An unchanged width counts as no resize;
// otherwise the new width is stored before OnResize is called, directly and not through the queue.
void FakeHost::SetClientWidth(int width) {
  const int granted = grant_width(width);
  if (granted == client_width) return;
  client_width = granted;
  ++resizes;
  if (events_) events_->OnResize();
}

void FakeHost::SetClientHeight(int height) {
  const int granted = grant_height(height);
  if (granted == client_height) return;
  client_height = granted;
  ++resizes;
  if (events_) events_->OnResize();
}

void FakeHost::SetWindowState(WindowState value) { state = value; }

// A refused or failing address throws before anything is recorded; the hook runs after, so it sees
// the navigation in the lists.
void FakeHost::Navigate(const std::string& url, PageSource source) {
  // The address rule of the real hosts.
  if (!MayOpenPage(url, source)) throw HostError("The page's address is refused");
  if (navigate_error) throw HostError(*navigate_error);
  navigations.push_back(url);
  page_sources.push_back(source);
  if (during_navigate) during_navigate();
}

TimerId FakeHost::StartTimer(std::uint32_t interval_ms, std::function<void()> tick) {
  // Ids count upwards, so a stopped timer's id is not handed out again.
  const TimerId id = next_timer_++;
  timers_[id] = Timer{now_ms + interval_ms, interval_ms, std::move(tick)};
  return id;
}

void FakeHost::StopTimer(TimerId id) { timers_.erase(id); }

std::optional<std::int64_t> FakeHost::TimerDeadline(TimerId id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.deadline;
}

bool FakeHost::IsRegularFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(PathFromUtf8(path), error);
}

// Changes the folder of the whole test process, not of this object alone.
void FakeHost::ChangeDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::current_path(PathFromUtf8(path), error);
  if (error) {
    throw HostError("Cannot change directory to \"" + path + "\": " + error.message());
  }
}

// Opens nothing: it notes the path, the current folder (empty if it cannot be read) and the fake
// time.
void FakeHost::OpenFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  opened.push_back({path, error ? std::string() : Utf8FromPath(cwd), now_ms});
  if (during_open) {
    auto nested = std::move(during_open);
    during_open = nullptr;
    nested();
  }
}

}  // namespace quenwick::testing
