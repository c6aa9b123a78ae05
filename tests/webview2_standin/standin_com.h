#pragma once
// The stand-in WebView2 runtime's plumbing: COM reference counting, event
// handler lists, deferrals, the log, the per-test script and the dispatcher
// that runs every callback on the UI thread's message loop. Test-only.

#include <windows.h>
// windows.h first: the others build on it.
#include <WebView2.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// --- log and script -------------------------------------------------------

// The folder the stand-in DLL lies in, with a trailing backslash.
const std::wstring& ModuleFolder();
std::string Utf8(const std::wstring& text);
std::string Utf8(const wchar_t* text);  // null: "(null)"
std::wstring Wide(const std::string& utf8);

// Appends one line to webview2-standin.log beside the DLL; written through
// at once, so a test sees it even when the process is killed right after.
void Log(const std::string& line);
void Logf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The system time in nanoseconds since 1970, as the Wine tests' clock reads it.
unsigned long long NowNs();

// Logs "not implemented <what>" and returns E_NOTIMPL: the generated stubs'
// answer to every method the stand-in leaves out.
HRESULT NotImplemented(const char* what);

// webview2-standin.txt beside the DLL, read again for each environment.
struct Script {
  std::string environment = "ok";  // ok | fail | no-runtime
  std::string controller = "ok";   // ok | fail
  std::string load = "ok";         // ok | fail | never
  int load_delay_ms = 0;
  int second_completion_ms = -1;  // -1: no second navigation
  std::vector<std::string> after_load;
  int flood = 1;
  bool crash_before_load = false;
  bool content_after_completion = false;
  // The main document's response, as the runtime may order it:
  std::string response_event = "before";  // before | after_completion | none
  std::string get_content = "ok";         // ok | fail | refuse
  // AddScriptToExecuteOnDocumentCreated's completion.
  std::string add_script = "ok";  // ok | fail | never
  int add_script_delay_ms = 0;
  // The runtime's processes and the environment's interfaces.
  int environment_interfaces = 10;  // 10: up to Environment10; 5: an older runtime's
  // How far the other chains go (an older runtime stops earlier): the
  // controller up to ICoreWebView2Controller<N>, the webview up to
  // ICoreWebView2_<N>, the settings up to ICoreWebView2Settings<N>.
  int controller_interfaces = 4;
  int webview_interfaces = 27;
  int settings_interfaces = 7;
  int helper_linger_ms = 0;         // a helper process outlives the browser by this
  // The host's own calls and the order of what follows them.
  bool navigate_fails = false;        // navigate=fail: Navigate returns E_FAIL
  int content_delay_ms = 0;           // GetContent answers this much later
  bool download_before_load = false;  // a download refused before the first load ends
  bool end_asks_ui = false;           // the browser's end waits for an answer from the UI thread
  bool callback_behind_completion = false;  // a callback waits behind each completion
  // From the page's first NavigationStarting on, one posted message of the
  // stand-in's always waits in the UI thread's queue for this long.
  int post_stream_ms = 0;
  // After the page's first load, a child window of the host's window, in a
  // process of its own, takes the focus and stops answering for this long.
  int focus_hang_ms = 0;
  std::string refuse;                       // one call (put_<Setting>, add_<Event>) answers E_FAIL
};
Script ReadScript();

// script: refuse. The call the environment's script names answers E_FAIL
// (logged "refused <call> (script)"); Refuses tells the stand-in's objects.
void SetRefusedCall(const std::string& call);
bool Refuses(const char* call);

// --- COM ------------------------------------------------------------------

// An owning interface pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p) : p_(p) {  // takes a reference of its own
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    Ref gone;
    std::swap(p_, gone.p_);
  }

 private:
  T* p_ = nullptr;
};

// Objects alive, for the log at the end.
extern std::atomic<long> g_live_objects;

// Reference counting and QueryInterface for a class whose interfaces form one
// chain (Stub is the most derived one): Answers() names the IIDs it gives out,
// every other one gets E_NOINTERFACE.
template <class Stub>
class Object : public Stub {
 public:
  Object() { ++g_live_objects; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || Answers(iid)) {
      *out = static_cast<Stub*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  virtual ~Object() { --g_live_objects; }
  virtual bool Answers(REFIID iid) const = 0;

 private:
  std::atomic<ULONG> refs_{0};
};

// Makes an object with its first reference held by the Ref.
template <class T, class... A>
Ref<T> Make(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...));
}

// A copy of `text` the caller frees with CoTaskMemFree, as COM wants.
HRESULT OutString(const std::wstring& text, LPWSTR* out);

// The handlers of one event, called in the order they were added.
template <class Handler>
class EventList {
 public:
  HRESULT Add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    token->value = ++next_token_;
    handlers_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT Remove(EventRegistrationToken token) {
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (it->first == token.value) {
        handlers_.erase(it);
        return S_OK;
      }
    }
    return S_OK;  // as the runtime: an unknown token is no error
  }
  template <class... A>
  void Raise(A... args) {
    const auto snapshot = handlers_;
    for (const auto& entry : snapshot) entry.second->Invoke(args...);
  }
  std::size_t size() const { return handlers_.size(); }
  void Clear() { handlers_.clear(); }

 private:
  static inline std::int64_t next_token_ = 0;
  std::vector<std::pair<std::int64_t, Ref<Handler>>> handlers_;
};

// --- the UI thread's dispatcher ------------------------------------------

class Dispatcher {
 public:
  // The calling thread's dispatcher, made on first use: a message-only window
  // of the stand-in's own on that thread.
  static Dispatcher* ForThisThread();
  // Runs `task` from the thread's message loop; callable from any thread.
  void Post(std::function<void()> task);
  // The same after `ms` milliseconds (a timer); on the dispatcher's thread only.
  void PostAfter(unsigned ms, std::function<void()> task);
  // For `ms` milliseconds from now, one message of the dispatcher's waits in
  // the thread's queue at all times: each time it is taken, it is posted
  // again. On the dispatcher's thread only; a second call does nothing.
  void StartStream(unsigned ms);
  DWORD thread() const { return thread_; }
  HWND window() const { return window_; }
  bool OnThread() const { return GetCurrentThreadId() == thread_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
  HWND window_ = nullptr;
  DWORD thread_ = 0;
  CRITICAL_SECTION lock_;
  std::vector<std::function<void()>> queue_;  // guarded by lock_
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 1;
  bool streaming_ = false;
  ULONGLONG stream_end_ = 0;  // GetTickCount64
  unsigned long long stream_messages_ = 0;
};

// --- deferrals ------------------------------------------------------------

// What an event's answer waits for: the handlers' return, then every deferral
// they took being completed. `done` runs once, on the dispatcher's thread.
class DeferralState {
 public:
  DeferralState(Dispatcher* dispatcher, std::function<void()> done)
      : dispatcher_(dispatcher), done_(std::move(done)) {}
  void Take() {
    ++pending_;
    taken_ = true;
  }
  void Complete();
  // After the handlers returned.
  void HandlersReturned();
  bool taken() const { return taken_; }

 private:
  void MaybeDone();
  Dispatcher* dispatcher_;
  std::function<void()> done_;
  int pending_ = 0;
  bool returned_ = false;
  bool taken_ = false;
  friend class Deferral;
};

HRESULT MakeDeferral(const std::shared_ptr<DeferralState>& state, ICoreWebView2Deferral** out);

}  // namespace standin
