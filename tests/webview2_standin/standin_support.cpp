// The stand-in's log, script, dispatcher and deferrals.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tests/webview2_standin/standin_stubs.h"

namespace standin {

// Backs a fake browser runtime with a shared log, a script of test settings, a queue per UI thread
// and deferral bookkeeping. ReadScript turns key=value lines beside the module into a Script, and
// the log file sits in the same folder. A Dispatcher owns a message-only window, so posted and
// timed tasks run from the host's own message loop, one per window message. A DeferralState holds
// back a final step until the handlers have returned and the deferrals they took are complete,
// then runs it directly or through the dispatcher.
std::atomic<long> g_live_objects{0};

// Worked out once, on first use, and kept with its trailing separator so that callers can append a
// bare file name. If the path can't be read, the result is empty and such names resolve against
// the current directory.
const std::wstring& ModuleFolder() {
  static const std::wstring folder = [] {
    HMODULE module = nullptr;
    // Looked up by an address inside this module, since a null module would name the host's
    // executable. The reference count stays as it was, so there is no handle to free.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ModuleFolder), &module);
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
      // A truncated path returns the full buffer size, so only a smaller count proves that the
      // whole path fitted. With 260 characters of room, a result of 260 doubles the buffer to 520
      // and asks again.
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1);
  }();
  return folder;
}

// Converts in two passes, first to learn the byte count and then to fill the string. The length is
// passed explicitly, so no terminator is counted. Empty text returns early because the API treats
// a zero length as an error.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string Utf8(const wchar_t* text) { return text ? Utf8(std::wstring(text)) : "(null)"; }

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {

std::mutex g_log_mutex;

}  // namespace

// The mutex keeps this process's threads from writing at the same time. It is not recursive, so
// nothing called while it is held may log. If the file can't be opened, the line is dropped and
// the caller isn't told.
void Log(const std::string& line) {
  const std::lock_guard<std::mutex> hold(g_log_mutex);
  // Opened for each line, for appending: the browser helper and other
  // processes with the stand-in write to the same file.
  const std::wstring path = ModuleFolder() + L"webview2-standin.log";
  // Append access without general write access makes the system place each write at the current
  // end of file, so several processes can add lines without overwriting one another. The share
  // flags let them hold it open together.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

void Logf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Cuts the text to 2047 characters plus the terminator, so longer lines lose their tail instead
  // of overrunning the buffer.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Log(buffer);
}

HRESULT NotImplemented(const char* what) {
  Logf("not implemented %s", what);
  return E_NOTIMPL;
}

// Hands out a COM string: the caller owns the copy and frees it with CoTaskMemFree. The extra
// character in the size is the terminator, so empty text still yields a valid allocation.
HRESULT OutString(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Accepts whole decimal numbers from 0 to 86400000. "1500" gives 1500, while "15s", "-1" and an
// empty value are logged and give 0, which then replaces the script's default. Overflow saturates
// in strtol and so fails the upper bound.
int Number(const std::string& key, const std::string& value) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  // The empty check is needed on its own: strtol stops at once on an empty string, where *end is
  // already the terminator.
  if (value.empty() || *end != '\0' || n < 0 || n > 86400000) {
    Logf("script: bad number %s=%s", key.c_str(), value.c_str());
    return 0;
  }
  return static_cast<int>(n);
}

// A whole number from `low` to `high`, nothing else.
bool InRange(const std::string& value, int low, int high) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  return !value.empty() && *end == '\0' && n >= low && n <= high;
}

}  // namespace

// FILETIME counts 100 ns ticks from 1601. The subtraction moves the zero to the Unix epoch and the
// factor turns ticks into nanoseconds, so one tick past the epoch gives 100.
unsigned long long NowNs() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - 116444736000000000ULL) * 100ULL;
}

namespace {
// Set once per environment, on the thread that makes it, before any object
// that asks exists.
std::string g_refused_call;
}  // namespace

void SetRefusedCall(const std::string& call) { g_refused_call = call; }

// Matches the whole call name exactly and logs the hit, so a test's log shows that the failure was
// scripted. An empty setting refuses nothing.
bool Refuses(const char* call) {
  if (g_refused_call.empty() || g_refused_call != call) return false;
  Logf("refused %s (script)", call);
  return true;
}

// Starts from Script's defaults and overwrites them line by line, so a missing file or key leaves
// the default. A repeated key takes its last value, except after_load, which adds to its list.
Script ReadScript() {
  Script script;
  const std::wstring path = ModuleFolder() + L"webview2-standin.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Log("script: none");
    return script;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text, and the next start
    // lies past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    // Without an equals sign, eq is npos and the whole line becomes the key, with an empty value.
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    // The allowed values are part of each condition, so a known key with a wrong value falls
    // through to the unknown-line branch and leaves its setting untouched.
    if (key == "environment" && (value == "ok" || value == "fail" || value == "no-runtime")) {
      script.environment = value;
    } else if (key == "controller" && (value == "ok" || value == "fail")) {
      script.controller = value;
    } else if (key == "load" && (value == "ok" || value == "fail" || value == "never")) {
      script.load = value;
    } else if (key == "load_delay_ms") {
      script.load_delay_ms = Number(key, value);
    } else if (key == "second_completion_ms") {
      script.second_completion_ms = Number(key, value);
    } else if (key == "flood") {
      script.flood = Number(key, value);
    } else if (key == "crash_before_load") {
      script.crash_before_load = value == "1";
    } else if (key == "content_after_completion") {
      script.content_after_completion = value == "1";
    } else if (key == "response_event" &&
               (value == "before" || value == "after_completion" || value == "none")) {
      script.response_event = value;
    } else if (key == "get_content" && (value == "ok" || value == "fail" || value == "refuse")) {
      script.get_content = value;
    } else if (key == "add_script" && (value == "ok" || value == "fail" || value == "never")) {
      script.add_script = value;
    } else if (key == "add_script_delay_ms") {
      script.add_script_delay_ms = Number(key, value);
    } else if (key == "environment_interfaces" && (value == "10" || value == "5")) {
      script.environment_interfaces = value == "10" ? 10 : 5;
    } else if (key == "controller_interfaces" && InRange(value, 1, 4)) {
      script.controller_interfaces = std::atoi(value.c_str());
    } else if (key == "webview_interfaces" && InRange(value, 1, 27)) {
      script.webview_interfaces = std::atoi(value.c_str());
    } else if (key == "settings_interfaces" && InRange(value, 1, 7)) {
      script.settings_interfaces = std::atoi(value.c_str());
    } else if (key == "helper_linger_ms") {
      script.helper_linger_ms = Number(key, value);
    } else if (key == "navigate" && (value == "ok" || value == "fail")) {
      script.navigate_fails = value == "fail";
    } else if (key == "content_delay_ms") {
      script.content_delay_ms = Number(key, value);
    } else if (key == "download_before_load") {
      script.download_before_load = value == "1";
    } else if (key == "end_asks_ui") {
      script.end_asks_ui = value == "1";
    } else if (key == "callback_behind_completion") {
      script.callback_behind_completion = value == "1";
    } else if (key == "post_stream_ms") {
      script.post_stream_ms = Number(key, value);
    } else if (key == "focus_hang_ms") {
      // rfind with position 0 can match only at the start, which makes it a prefix test: "put_X"
      // passes, "my_put_X" doesn't.
      script.focus_hang_ms = Number(key, value);
    } else if (key == "refuse" && (value.rfind("put_", 0) == 0 || value.rfind("add_", 0) == 0)) {
      script.refuse = value;
    } else if (key == "after_load") {
      std::size_t from = 0;
      // Splits at commas, trims and skips empty steps: "a, b," adds "a" and "b". The <= also
      // allows one pass over an empty value, which adds nothing.
      while (from <= value.size()) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        const std::string step = Trim(value.substr(from, comma - from));
        if (!step.empty()) script.after_load.push_back(step);
        from = comma + 1;
      }
    } else {
      // A typo in a test's script must not pass unseen.
      Logf("script: unknown line %s", line.c_str());
      continue;
    }
    Logf("script: %s=%s", key.c_str(), value.c_str());
  }
  return script;
}

// --- Dispatcher -----------------------------------------------------------

namespace {

constexpr UINT kRunTask = WM_APP + 0x57;
// The stream's one message (StartStream).
constexpr UINT kStreamMessage = WM_APP + 0x58;
constexpr wchar_t kDispatcherClass[] = L"QuenwickWebView2StandinDispatcher";

std::mutex g_dispatchers_mutex;
// Keyed by thread id and guarded by the mutex above. Entries stay once added.
std::map<DWORD, Dispatcher*> g_dispatchers;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

}  // namespace

// Returns the calling thread's dispatcher, making it on first use, or null if the window class or
// window can't be made. The lock may be dropped between lookup and insert because a thread adds
// only its own id.
Dispatcher* Dispatcher::ForThisThread() {
  const DWORD thread = GetCurrentThreadId();
  {
    const std::lock_guard<std::mutex> hold(g_dispatchers_mutex);
    auto it = g_dispatchers.find(thread);
    if (it != g_dispatchers.end()) return it->second;
  }
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Dispatcher::WindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kDispatcherClass;
    return RegisterClassExW(&wc);
  }();
  if (!atom) return nullptr;
  // Never freed: queued tasks and timers may name it until the process ends.
  auto* dispatcher = new Dispatcher();
  InitializeCriticalSection(&dispatcher->lock_);
  dispatcher->thread_ = thread;
  // The window belongs to the thread that creates it, so its messages, and with them the tasks,
  // are handled only when that thread pumps messages.
  dispatcher->window_ = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, ThisModule(), nullptr);
  if (!dispatcher->window_) return nullptr;
  // Messages sent during creation arrive before this pointer is set; WindowProc sees null then and
  // passes them to DefWindowProcW.
  SetWindowLongPtrW(dispatcher->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(dispatcher));
  const std::lock_guard<std::mutex> hold(g_dispatchers_mutex);
  g_dispatchers[thread] = dispatcher;
  return dispatcher;
}

// Tasks run in the order they were posted. The task goes into the queue before its message is
// sent, so the window never takes the message ahead of the task.
void Dispatcher::Post(std::function<void()> task) {
  EnterCriticalSection(&lock_);
  queue_.push_back(std::move(task));
  LeaveCriticalSection(&lock_);
  // One message per task, so that the host's own messages come in between.
  PostMessageW(window_, kRunTask, 0, 0);
}

// For the dispatcher's own thread only: the timer map has no lock, and SetTimer needs the window's
// thread. Windows raises very short delays to its minimum, so 0 still means a later turn of the
// loop.
void Dispatcher::PostAfter(unsigned ms, std::function<void()> task) {
  const UINT_PTR id = next_timer_++;
  timers_[id] = std::move(task);
  SetTimer(window_, id, ms, nullptr);
}

// Keeps a posted message waiting for about ms milliseconds. WM_TIMER is delivered only when no
// posted message waits, so PostAfter tasks can be held up meanwhile. WindowProc doesn't clear
// streaming_, so a second call returns at once even after the end.
void Dispatcher::StartStream(unsigned ms) {
  if (streaming_) return;
  streaming_ = true;
  stream_end_ = GetTickCount64() + ms;
  Logf("page: one posted message waits in the UI thread's queue for %u ms from %llu ns", ms,
       NowNs());
  PostMessageW(window_, kStreamMessage, 0, 0);
}

// Callbacks run one after another: the documentation ("Threading model for
// WebView2 apps", Reentrancy) does not support a host that runs a message
// loop, or modal UI, inside an event or completion handler. The runtime
// would hold the next callback back; the stand-in runs it and says so.
static void RunTask(const std::function<void()>& task) {
  // Counted per thread, because re-entry comes from a message loop nested inside a task on the
  // same thread. A modal loop in a handler finds depth 1, logs, and runs its task at depth 2.
  static thread_local int depth = 0;
  if (depth > 0) Log("REENTERED: a callback came while a handler still ran");
  ++depth;
  task();
  --depth;
}

LRESULT CALLBACK Dispatcher::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Dispatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == kRunTask) {
    // Moved out under the lock but run after it is released, so a long task doesn't block other
    // threads that post.
    std::function<void()> task;
    EnterCriticalSection(&self->lock_);
    if (!self->queue_.empty()) {
      task = std::move(self->queue_.front());
      self->queue_.erase(self->queue_.begin());
    }
    LeaveCriticalSection(&self->lock_);
    if (task) RunTask(task);
    return 0;
  }
  if (self && message == kStreamMessage) {
    // Posted again as soon as it is taken, as a runtime that posts its own
    // work to the UI thread without end (a page's steady stream of events):
    // the queue is never without a posted message until the stream ends.
    ++self->stream_messages_;
    // With an end at tick 1200, a message taken at 1199 is posted again and one taken at 1200 ends
    // the stream.
    if (GetTickCount64() < self->stream_end_) {
      PostMessageW(window, kStreamMessage, 0, 0);
    } else {
      Logf("page: the stream of posted messages ends after %llu messages", self->stream_messages_);
    }
    return 0;
  }
  if (self && message == WM_TIMER) {
    // Windows timers repeat, so this one is stopped before its task runs; a nested message loop in
    // the task would otherwise meet it again.
    KillTimer(window, wparam);
    auto it = self->timers_.find(wparam);
    if (it != self->timers_.end()) {
      // The entry leaves the map before the task runs, as the task may itself call PostAfter and
      // change the map.
      auto task = std::move(it->second);
      self->timers_.erase(it);
      RunTask(task);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// --- deferrals ------------------------------------------------------------

void DeferralState::Complete() {
  // With two deferrals, one completed inside the handler takes the count from 2 to 1. The second,
  // after the return, takes it to 0 and posts done_. If both finish inside the handler,
  // HandlersReturned runs done_ instead.
  if (pending_ > 0) --pending_;
  // Not inside the host's call: the answer is taken from the message loop.
  if (returned_ && pending_ == 0 && done_) {
    auto done = std::move(done_);
    // A moved-from std::function has no specified content, so it is cleared explicitly; the checks
    // on done_ then let the final step run only once.
    done_ = nullptr;
    dispatcher_->Post(std::move(done));
  }
}

// Call after the last handler returns. With no deferral pending, the final step runs right here,
// inside this call.
void DeferralState::HandlersReturned() {
  returned_ = true;
  MaybeDone();
}

void DeferralState::MaybeDone() {
  if (!returned_ || pending_ > 0 || !done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  done();
}

// Shares ownership of the state, which therefore outlives the event call that made it. Releasing
// the object doesn't complete it: without a Complete call the final step keeps waiting.
class Deferral final : public Object<StubICoreWebView2Deferral> {
 public:
  explicit Deferral(std::shared_ptr<DeferralState> state) : state_(std::move(state)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!state_->dispatcher_->OnThread()) {
      Log("WRONG THREAD deferral Complete");
      return RPC_E_WRONG_THREAD;
    }
    // A second call must not reach the state, where it would lower the count on behalf of another
    // deferral that is still open.
    if (completed_) {
      Log("deferral completed twice");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    completed_ = true;
    Log("deferral completed");
    state_->Complete();
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ICoreWebView2Deferral; }

 private:
  std::shared_ptr<DeferralState> state_;
  bool completed_ = false;
};

// A null out is rejected before Take, so no deferral is counted that nobody could complete. The
// AddRef gives the caller a reference, which it must release.
HRESULT MakeDeferral(const std::shared_ptr<DeferralState>& state, ICoreWebView2Deferral** out) {
  if (!out) return E_POINTER;
  state->Take();
  Log("deferral taken");
  *out = new Deferral(state);
  (*out)->AddRef();
  return S_OK;
}

}  // namespace standin
