// The stand-in WebView2 runtime against a small host of its own: loads the
// DLL by full path as the launcher will, drives environment, controller and
// navigations from a message loop, and checks the events, their order and
// thread, the content, the page's after-load steps against a strict and a
// lax host, and the browser process's life. Runs under Wine.

#include <winsock2.h>
// winsock2.h before windows.h (which would bring winsock.h), and windows.h
// before the rest, which build on it.
#include <windows.h>
// Then the SDK, GoogleTest and the rest of Windows.
#include <WebView2.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <shlwapi.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// --- COM plumbing for the host side -------------------------------------------

template <class T>
class Ref {
 public:
  Ref() = default;
  // The copy takes a reference of its own, so two Refs to one object release it twice in balance.
  // With a copy constructor declared there is no implicit move: a std::move of a Ref copies it and
  // costs an AddRef and a Release.
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // Copy and swap: the new pointer is AddRef'd before the old one is let go, so assigning a Ref to
  // itself, or to another Ref of the same object, cannot drop the last reference midway. The old
  // pointer leaves with `copy` at the end of the function.
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~Ref() { reset(); }
  // An empty Ref stays empty here. Nulling the pointer afterwards is what keeps the destructor, or
  // a second reset, from releasing the same reference again.
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For out-parameters, as in QueryInterface or the get_ calls. Whatever was held is released
  // first, since the callee overwrites the pointer unseen; the reference the callee hands over is
  // then adopted without another AddRef.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For pointers that are merely lent, such as the arguments of a handler's Invoke, which must
  // outlive the call. Use put() instead where the callee already hands over a reference, or that
  // reference would leak. Null gives an empty Ref.
  static Ref Own(T* p) {  // keeps a reference of its own
    Ref r;
    r.p_ = p;
    if (p) p->AddRef();
    return r;
  }

 private:
  T* p_ = nullptr;
};

// One handler interface (one Invoke) over a std::function.
template <class I, class... A>
class Callback final : public I {
 public:
  // The interface id comes as an argument because the template knows the interface as a type
  // alone; QueryInterface compares against this stored id, so it must be the id of I.
  Callback(REFIID iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The new count is kept in a local because after `delete this` no member may be read, and the
  // count still has to be returned.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == iid_) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // COM wants the out pointer nulled on failure, which the line before does, so that a caller
    // which looks at the pointer and not at the result sees nothing there.
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  // Begins at one for the creator, as COM objects do; MakeCallback gives that one back once a Ref
  // holds the object. Atomic, so that AddRef and Release may come from different threads.
  std::atomic<ULONG> refs_{1};
  IID iid_;
  std::function<HRESULT(A...)> fn_;
};

// The new handler with its one reference owned by the returned Ref.
template <class I, class... A>
Ref<I> MakeCallback(REFIID iid, std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  auto* raw = new Callback<I, A...>(iid, std::move(fn));
  auto r = Ref<I>::Own(raw);
  raw->Release();
  return r;
}

// Null becomes a visible "(null)" so it can be recorded and compared like any other text.
std::string Narrow(const wchar_t* text) {
  if (!text) return "(null)";
  // With a length of -1 the count includes the terminating zero: for L"close" n is 6, so the
  // string gets 5 characters and the second call's zero lands on the string's own terminator. A
  // failed conversion gives n = 0 and an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// For strings that a WebView2 getter allocated for its caller: takes them over, so the pointer
// must not be used afterwards. CoTaskMemFree accepts null, which is why a getter that left the
// pointer null needs no check here.
std::string TakeString(LPWSTR text) {
  std::string out = Narrow(text);
  CoTaskMemFree(text);
  return out;
}

// Pumps messages until `done` or `ms` passed; whether `done` came.
bool PumpUntil(const std::function<bool()>& done, int ms) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Asked before the first wait, so a condition that already holds returns at once without
  // handling a single message. Within a round it is asked again only when the queue is empty, so
  // several events may have been handled by the time the function returns.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    // Waits at most 50 ms at a time even when no message comes, because many conditions here
    // change without one: a line in the log, a file that becomes free, a process that ends.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 50)),
                              QS_ALLINPUT);
    MSG msg;
    // The queue is emptied completely before the next wait: MsgWaitForMultipleObjects wakes for
    // new input, and a message left over from an earlier look could sit there unnoticed until the
    // slice runs out.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// The condition never holds, so this runs the loop for the whole time. Tests use it to give an
// unwanted event its chance to arrive before they check that none did.
void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

// --- a loopback HTTP server -----------------------------------------------------

class Server {
 public:
  // The zeroed address leaves the port at 0, so Windows picks a free one and getsockname reads it
  // back for Url. The thread starts last, when the listener and the port are set. Winsock is
  // started here as well, and RefusedPort relies on that.
  Server() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the flag is set first, then closing the listener makes a waiting accept
  // fail, and the loop finds the flag and leaves. Joining before the close would wait for a
  // connection that may not come.
  ~Server() {
    stop_ = true;
    closesocket(listener_);
    thread_.join();
  }
  // The path must begin with a slash and is widened byte by byte, so it has to be ASCII. An empty
  // path gives the bare origin, which the navigation tests put in for "<base>".
  std::wstring Url(const std::string& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path.begin(), path.end());
  }
  int requests() const { return requests_; }

 private:
  // Runs on the server's own thread and serves one connection after the other: read the request's
  // head, count it, pick an answer by path, send and close. A failed accept goes back to the flag
  // test, which is how the destructor ends it.
  void Loop() {
    while (!stop_) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      std::string request;
      char buffer[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers. A request body is not looked at, as the tests send none.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Counted before the answer goes out, so a test that has seen the response already reads the
      // new count.
      ++requests_;
      // Takes what lies between "GET " and the next blank: in "GET /ad.html HTTP/1.1" the path
      // starts at 4, the blank is at 12, and 12 - 4 = 8 characters give "/ad.html". A query would
      // be part of the path and so miss the comparisons below.
      const std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string answer;
      if (path == "/ad.html") {
        // Content-Length has to match the body to the byte, here 5 for "close", which is also the
        // text the navigation cases expect back as content.
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nclose";
      } else if (path == "/redirect.html") {
        // The redirect carries a body of its own, "moved", so the redirect case can show that a
        // host does not get a redirect's body as content.
        answer = "HTTP/1.1 302 Found\r\nLocation: /ad.html\r\nContent-Length: 5\r\n\r\nmoved";
      } else if (path == "/redirect2.html") {
        // A relative Location: the client has to resolve it against /redirect2.html, giving
        // /redirect.html. Together with the branch above this makes a chain of three requests.
        answer = "HTTP/1.1 301 Moved\r\nLocation: redirect.html\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/chunked.html") {
        // Two chunks, 3 bytes "clo" and 2 bytes "se", then the zero chunk that ends the body.
        // Decoded it is "close" again, so the chunked case expects the same content as the plain
        // page.
        answer =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nclo\r\n2\r\nse\r\n0\r\n\r\n";
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here";
      }
      send(s, answer.data(), static_cast<int>(answer.size()), 0);
      // Ends the sending side before the close, so the client sees an orderly end of the answer
      // after the last byte.
      shutdown(s, SD_SEND);
      closesocket(s);
    }
  }
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the server thread and read by the tests, hence atomic. It counts over the whole
  // run, so a test compares it with the value it read beforehand.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port with nothing listening.
int RefusedPort() {
  // Binding to port 0 reserves a free port number, and as listen is not called, a connection to it
  // is refused. The number is read while the socket is still open. Winsock must already be
  // running: the navigation test asks TheServer for its count before it calls a case's url
  // function.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

// --- the stand-in, loaded once ---------------------------------------------------

using CreateFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The entry points stay null when the DLL or an export is missing, so a test should check `create`
// before it builds on it, as the Creation test does.
struct Standin {
  std::wstring folder;  // a copy of the build's stand-in folder, for this run
  CreateFn create = nullptr;
  VersionFn version = nullptr;
};

// The function-local static runs the set-up once, on first use, and the hosts then share one
// folder, one script file, one log and one loaded DLL. The module handle is not kept and the DLL
// is not unloaded, so the two function pointers stay good for the whole run.
const Standin& TheStandin() {
  static const Standin standin = [] {
    Standin s;
    // Beside this exe, made afresh: the log and folders stay there for a look
    // after a failure.
    wchar_t exe[MAX_PATH];
    // GetModuleFileNameW returns the length without the terminator, which becomes the string's
    // length. For C:\build\tests.exe the folder on the next line comes out as C:\build\smoke-run.
    const std::wstring self(exe, GetModuleFileNameW(nullptr, exe, MAX_PATH));
    s.folder = self.substr(0, self.find_last_of(L"\\/")) + L"\\smoke-run";
    std::error_code ignored;
    // The error code form does not throw when the folder is missing, as on a first run, or when a
    // file in it is still held.
    std::filesystem::remove_all(std::filesystem::path(s.folder), ignored);
    CreateDirectoryW(s.folder.c_str(), nullptr);
    // The macro comes from the build and must be a plain string literal: put next to L"" it
    // becomes part of one wide literal.
    const std::wstring from = L"" QUENWICK_STANDIN_DIR;
    for (const wchar_t* name : {L"WebView2Loader.dll", L"standin-browser.exe"}) {
      // Both files are copied side by side, and the log, script and downloads are then looked for
      // beside these copies, so a run leaves the build's own folder alone. FALSE lets the copy
      // overwrite a file that remove_all could not take away.
      CopyFileW((from + L"\\" + name).c_str(), (s.folder + L"\\" + name).c_str(), FALSE);
    }
    // The full path makes this very copy load, where a bare name would go through the DLL search
    // order and could find another WebView2Loader.dll.
    HMODULE dll = LoadLibraryW((s.folder + L"\\WebView2Loader.dll").c_str());
    if (dll) {
      s.create = reinterpret_cast<CreateFn>(
          reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
      s.version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(
          GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    }
    return s;
  }();
  return standin;
}

std::string ReadFileText(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[8192];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// True for folders as well as files; a path whose attributes cannot be read counts as missing.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A process handle is signalled when the process ends, so a wait of zero times out just while it
// still runs. Opening alone would not do: an ended process can still be opened as long as someone
// holds a handle to it. If it cannot be opened, it counts as ended.
bool ProcessAlive(DWORD pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return false;
  const bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return alive;
}

// --- a host ---------------------------------------------------------------------

// How the test host answers the page.
enum class Policy { kLax, kStrict, kStrictDeferred };

// One browser session as a launcher would hold it, with its events kept as short strings for the
// tests to compare. The usual order is constructor, Start, Answer, then Navigate; Start and Answer
// need the pointers the earlier steps fetched. Hosts share the script file and the log, so one
// must be gone before the next is made.
class Host {
 public:
  // The script has to be on disk before the environment is created; the temporary stream closes,
  // and so flushes, at the end of its statement. Writing it replaces the script of the host
  // before.
  explicit Host(const std::string& script) {
    const Standin& s = TheStandin();
    std::ofstream(Narrow((s.folder + L"\\webview2-standin.txt").c_str()), std::ios::binary)
        << script;
    // A download left by an earlier case would make the later check for the file pass or fail for
    // the wrong reason.
    DeleteFileW((s.folder + L"\\downloads\\standin-download.bin").c_str());
    // The log grows through the whole run; its present length marks where this host's part begins.
    log_start_ = ReadFileText(s.folder + L"\\webview2-standin.log").size();
    // A fresh folder for each host, so a browser of an earlier case that is still ending cannot
    // hold this one's lock files.
    user_data_ = s.folder + L"\\user-data-" + std::to_wstring(++count_);
    // STATIC is a class Windows already has, so none needs registering. The window is not made
    // visible; a test that needs it on screen shows it itself.
    window_ = CreateWindowExW(0, L"STATIC", L"standin smoke", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                              nullptr, nullptr, nullptr, nullptr);
  }
  // Close comes before the references go, and the window goes last, as it is the controller's
  // parent. In between the loop keeps running, so events still under way reach the handlers while
  // this object, which they point back to, exists.
  ~Host() {
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    environment_.reset();
    // Zero when no controller was made through CreateController, and then there is no process to
    // wait for. After ReleaseAll the pid is still set, so the wait below happens in that case too.
    if (pid_) {
      // A hanging browser is the host's to end.
      if (!PumpUntil([&] { return !ProcessAlive(pid_); }, 3000)) {
        HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, pid_);
        if (p) {
          TerminateProcess(p, 1);
          CloseHandle(p);
        }
        // Gives the events that follow the termination time to arrive before the host is gone.
        Pump(300);
      }
    }
    DestroyWindow(window_);
  }

  // The log lines written since this host began.
  std::vector<std::string> Log() const {
    // Reads the whole file anew at each call, so a test that polls Logged sees lines written
    // meanwhile. With 1000 bytes at the start and 1400 now, the last 400 are split into lines. The
    // min keeps substr from throwing when the file is shorter than it was or cannot be read.
    const std::string text = ReadFileText(TheStandin().folder + L"\\webview2-standin.log");
    std::vector<std::string> lines;
    std::istringstream in(text.substr(std::min(log_start_, text.size())));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Looks for a part of a line, so the tests leave out whatever surrounds it. Saw, by contrast,
  // compares a whole event.
  bool Logged(const std::string& part) const {
    for (const auto& line : Log()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int CountLogged(const std::string& part) const {
    int n = 0;
    for (const auto& line : Log()) n += line.find(part) != std::string::npos;
    return n;
  }

  // Create... with its answers; the environment when it came.
  HRESULT CreateEnvironment(HRESULT* completed, bool* called_inside = nullptr) {
    // Tells whether the handler runs before `create` has returned: it is true during the call and
    // set to false right after, and the handler copies it out at the moment it is called.
    bool inside = true;
    *completed = S_FALSE;
    auto handler = MakeCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&, completed](HRESULT hr, ICoreWebView2Environment* env) {
          if (called_inside) *called_inside = inside;
          *completed = hr;
          // On failure the environment comes as null, which leaves environment_ empty; the tests
          // tell success from failure by that as well.
          environment_ = Ref<ICoreWebView2Environment>::Own(env);
          return S_OK;
        });
    const HRESULT hr = TheStandin().create(nullptr, user_data_.c_str(), nullptr, handler.get());
    inside = false;
    // S_FALSE, set at the start, stands for "no answer yet", so a real answer must be some other
    // value. When the handler is not called, as without a runtime, this waits out its five seconds
    // and the marker stays for the test to see.
    PumpUntil([&] { return *completed != S_FALSE; }, 5000);
    return hr;
  }

  // Needs the environment from CreateEnvironment. Returns the error of the call itself if there is
  // one, else what the handler got, with S_FALSE meaning that no answer came in time.
  HRESULT CreateController() {
    HRESULT result = S_FALSE;
    auto handler = MakeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&](HRESULT hr, ICoreWebView2Controller* controller) {
          result = hr;
          controller_ = Ref<ICoreWebView2Controller>::Own(controller);
          return S_OK;
        });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.get());
    // A call refused at once has no handler answer to wait for, so its own error is the result.
    if (FAILED(hr)) return hr;
    PumpUntil([&] { return result != S_FALSE; }, 5000);
    if (SUCCEEDED(result) && controller_) {
      controller_->get_CoreWebView2(webview_.put());
      UINT32 pid = 0;
      webview_->get_BrowserProcessId(&pid);
      // Remembered while the browser is surely there: the exit event compares its pid with this
      // one, and the destructor and the tests use it to watch the process or end it.
      pid_ = pid;
    }
    return result;
  }

  // Environment and controller, asserting both succeed.
  void Start() {
    HRESULT completed;
    // ASSERT leaves just this function when it fails, not the test that called Start, so a broken
    // start shows up there first and in whatever the test checks next.
    ASSERT_EQ(CreateEnvironment(&completed), S_OK);
    ASSERT_EQ(completed, S_OK);
    ASSERT_TRUE(environment_);
    ASSERT_EQ(CreateController(), S_OK);
    ASSERT_TRUE(webview_);
    // BrowserProcessExited came with the environment's fifth interface, so it is registered there.
    // It belongs to the environment, as the webview is of no use any more when the process has
    // gone.
    Ref<ICoreWebView2Environment5> env5;
    ASSERT_EQ(environment_->QueryInterface(IID_ICoreWebView2Environment5,
                                           reinterpret_cast<void**>(env5.put())),
              S_OK);
    EventRegistrationToken token;
    env5->add_BrowserProcessExited(
        MakeCallback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                     ICoreWebView2BrowserProcessExitedEventArgs*>(
            IID_ICoreWebView2BrowserProcessExitedEventHandler,
            [this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs* args) {
              COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind;
              UINT32 pid = 0;
              args->get_BrowserProcessExitKind(&kind);
              args->get_BrowserProcessId(&pid);
              // Gives for example "exited normal same-pid". The pid part lets one string
              // comparison prove both the kind of the exit and that it was this host's browser.
              Record(std::string("exited ") +
                     (kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL ? "normal" : "failed") +
                     (pid == pid_ ? " same-pid" : " other-pid"));
              return S_OK;
            })
            .get(),
        &token);
    // Done here so that the first Navigate after Start already finds the recording handlers in
    // place.
    WatchNavigation();
  }

  void Record(const std::string& event) {
    // Every event on the thread that made the environment, from its loop.
    if (GetCurrentThreadId() != thread_) event_thread_wrong_ = true;
    events_.push_back(event);
  }
  const std::vector<std::string>& events() const { return events_; }
  bool Saw(const std::string& event) const {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  }

  // Registers the handlers that turn navigation, response, content and process failure into
  // strings through Record. They capture `this`, so the host must outlive the events.
  void WatchNavigation() {
    EventRegistrationToken token;
    webview_->add_NavigationStarting(
        MakeCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              const std::string u = TakeString(uri);
              // Kept so that NavigationCompleted can be checked against it. A redirect raises this
              // event again and stores its id anew; the redirect case expects the final completion
              // to match.
              args->get_NavigationId(&navigation_id_);
              BOOL redirected = FALSE;
              args->get_IsRedirected(&redirected);
              Record("starting " + u + (redirected ? " redirected" : ""));
              // rfind with position 0 asks whether the text starts with the scheme. A file:
              // address or mailto: is not a page by this test, so a strict host cancels it; the
              // file page case therefore runs with the lax default.
              const bool page = u.rfind("http:", 0) == 0 || u.rfind("about:", 0) == 0 ||
                                u.rfind("data:", 0) == 0 || u.rfind("https:", 0) == 0;
              // The policy is read when the event comes, not when the handler was registered, so
              // Answer takes effect after Start. cancel_navigations_ cancels whatever the address
              // and policy are.
              if (cancel_navigations_ || (policy_ != Policy::kLax && !page)) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    webview_->add_NavigationCompleted(
        MakeCallback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                     ICoreWebView2NavigationCompletedEventArgs*>(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
              BOOL ok = FALSE;
              COREWEBVIEW2_WEB_ERROR_STATUS status;
              UINT64 id = 0;
              args->get_IsSuccess(&ok);
              args->get_WebErrorStatus(&status);
              args->get_NavigationId(&id);
              // Gives success and the numeric status, as in "completed 1 0" where the status is 0.
              // The id is mentioned just when it differs from the last start, so an expected
              // string without it also checks that start and completion belong together.
              Record(std::string("completed ") + (ok ? "1 " : "0 ") + std::to_string(status) +
                     (id == navigation_id_ ? "" : " other-id"));
              ++completions_;
              return S_OK;
            })
            .get(),
        &token);
    // The response event is not part of the first webview interface but of the second, hence the
    // query. The Ref may go at the end of this function, as the webview itself is still held.
    Ref<ICoreWebView2_2> webview2;
    webview_->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(webview2.put()));
    webview2->add_WebResourceResponseReceived(
        MakeCallback<ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2*,
                     ICoreWebView2WebResourceResponseReceivedEventArgs*>(
            IID_ICoreWebView2WebResourceResponseReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
              Ref<ICoreWebView2WebResourceRequest> request;
              Ref<ICoreWebView2WebResourceResponseView> response;
              args->get_Request(request.put());
              args->get_Response(response.put());
              LPWSTR uri = nullptr, method = nullptr;
              request->get_Uri(&uri);
              request->get_Method(&method);
              int status = 0;
              response->get_StatusCode(&status);
              Record("response " + std::to_string(status) + " " + TakeString(method) + " " +
                     TakeString(uri));
              // The body comes later through a handler of its own, so it is a separate event whose
              // place in the list the cases check, before or after the completion.
              const HRESULT asked = response->GetContent(
                  MakeCallback<ICoreWebView2WebResourceResponseViewGetContentCompletedHandler,
                               HRESULT, IStream*>(
                      IID_ICoreWebView2WebResourceResponseViewGetContentCompletedHandler,
                      [this](HRESULT hr, IStream* stream) {
                        std::string body;
                        char buffer[256];
                        ULONG got = 0;
                        // Collects the body in pieces of up to 256 bytes. A failed result or a
                        // missing stream skips the loop altogether.
                        while (SUCCEEDED(hr) && stream &&
                               stream->Read(buffer, sizeof buffer, &got) == S_OK && got) {
                          body.append(buffer, got);
                        }
                        // HRESULT_CODE keeps the low 16 bits, the Win32 error: 0x800704C7 is
                        // recorded as 1223, which is ERROR_CANCELLED, so the cases can name the
                        // plain error constant.
                        Record(FAILED(hr) ? "content failed " + std::to_string(HRESULT_CODE(hr))
                                          : "content " + body);
                        return S_OK;
                      })
                      .get());
              // "content refused" means that GetContent itself failed and no handler will come;
              // "content failed" means that it was accepted and the handler then got an error.
              if (FAILED(asked)) Record("content refused");
              return S_OK;
            })
            .get(),
        &token);
    webview_->add_ProcessFailed(
        MakeCallback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                     ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind;
              args->get_ProcessFailedKind(&kind);
              // Any other kind is recorded too, so a failure of the wrong kind breaks the expected
              // list instead of passing unseen.
              Record(kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                         ? "failed browser"
                         : "failed other");
              return S_OK;
            })
            .get(),
        &token);
  }

  // The answers of a launcher: refuse everything (kStrict), or none (kLax).
  void Answer(Policy policy) {
    policy_ = policy;
    if (policy == Policy::kLax) return;
    Ref<ICoreWebView2Settings> settings;
    webview_->get_Settings(settings.put());
    // ScriptDialogOpening is raised only while the default dialogs are turned off. With them left
    // on, as for the lax host, the page's dialog is shown instead and the event does not come.
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    EventRegistrationToken token;
    // From here on events live on later interfaces of the same webview, so each is queried and
    // used at once. Answer thus needs a script that leaves the interface chains at full length;
    // the test that shortens them does not call it.
    Ref<ICoreWebView2_4> w4;
    webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(w4.put()));
    w4->add_DownloadStarting(
        MakeCallback<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2DownloadStartingEventArgs*>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              Record("download");
              if (policy_ == Policy::kStrictDeferred) {
                // Answered later, from the loop, as a host that asks someone.
                Ref<ICoreWebView2Deferral> deferral;
                // The deferral has to be taken inside the handler: without it the arguments' state
                // on return would count as the answer.
                args->GetDeferral(deferral.put());
                // The task holds the arguments and the deferral by reference count, so both are
                // still there when RunDeferred gets to them, after this handler has returned.
                auto keep = Ref<ICoreWebView2DownloadStartingEventArgs>::Own(args);
                deferred_.push_back([keep, deferral] {
                  // The answer must be written before Complete, which is what lets the download go
                  // on and read it.
                  keep->put_Cancel(TRUE);
                  deferral->Complete();
                });
                return S_OK;
              }
              args->put_Cancel(TRUE);
              args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    webview_->add_NewWindowRequested(
        MakeCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              // Handled without a new window set means that none opens; the log line the tests
              // look for shows both, Handled=1 and NewWindow=0.
              return args->put_Handled(TRUE);
            })
            .get(),
        &token);
    webview_->add_ScriptDialogOpening(
        MakeCallback<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2*,
                     ICoreWebView2ScriptDialogOpeningEventArgs*>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler,
            [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*) { return S_OK; })
            .get(),
        &token);
    webview_->add_PermissionRequested(
        MakeCallback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2PermissionRequestedEventArgs*>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
              // Denying has to be said outright. Left at its default the state leads to the
              // prompt, as the lax permission case shows.
              return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            })
            .get(),
        &token);
    webview_->add_FrameNavigationStarting(
        MakeCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              // Frames get no test of the address, unlike the main navigation: a strict host here
              // cancels them whatever they load.
              return args->put_Cancel(TRUE);
            })
            .get(),
        &token);
    webview_->add_ContainsFullScreenElementChanged(
        MakeCallback<ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2*,
                     IUnknown*>(IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                [this](ICoreWebView2* sender, IUnknown*) {
                                  // The event's argument carries nothing, so the new state has to
                                  // be asked from the sender. Recording it shows both entering and
                                  // leaving fullscreen.
                                  BOOL full = FALSE;
                                  sender->get_ContainsFullScreenElement(&full);
                                  Record(full ? "fullscreen 1" : "fullscreen 0");
                                  return S_OK;
                                })
            .get(),
        &token);
    Ref<ICoreWebView2_5> w5;
    webview_->QueryInterface(IID_ICoreWebView2_5, reinterpret_cast<void**>(w5.put()));
    w5->add_ClientCertificateRequested(
        MakeCallback<ICoreWebView2ClientCertificateRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2ClientCertificateRequestedEventArgs*>(
            IID_ICoreWebView2ClientCertificateRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ClientCertificateRequestedEventArgs* args) {
              // Cancel refuses to send a certificate and Handled keeps the selection dialog away;
              // the test wants both in the log.
              args->put_Cancel(TRUE);
              return args->put_Handled(TRUE);
            })
            .get(),
        &token);
    Ref<ICoreWebView2_10> w10;
    webview_->QueryInterface(IID_ICoreWebView2_10, reinterpret_cast<void**>(w10.put()));
    w10->add_BasicAuthenticationRequested(
        MakeCallback<ICoreWebView2BasicAuthenticationRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2BasicAuthenticationRequestedEventArgs*>(
            IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
              return args->put_Cancel(TRUE);
            })
            .get(),
        &token);
    Ref<ICoreWebView2_14> w14;
    webview_->QueryInterface(IID_ICoreWebView2_14, reinterpret_cast<void**>(w14.put()));
    w14->add_ServerCertificateErrorDetected(
        MakeCallback<ICoreWebView2ServerCertificateErrorDetectedEventHandler, ICoreWebView2*,
                     ICoreWebView2ServerCertificateErrorDetectedEventArgs*>(
            IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
              // Cancelling is the refusal here: the load ends at the certificate error, where
              // allowing would go on past it.
              return args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
            })
            .get(),
        &token);
    Ref<ICoreWebView2_18> w18;
    webview_->QueryInterface(IID_ICoreWebView2_18, reinterpret_cast<void**>(w18.put()));
    w18->add_LaunchingExternalUriScheme(
        MakeCallback<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
                     ICoreWebView2LaunchingExternalUriSchemeEventArgs*>(
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
            [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              // A second barrier for external addresses. In the strict mailto case
              // NavigationStarting has already cancelled, so that case expects this event not to
              // appear in the log.
              return args->put_Cancel(TRUE);
            })
            .get(),
        &token);
    Ref<ICoreWebView2_27> w27;
    webview_->QueryInterface(IID_ICoreWebView2_27, reinterpret_cast<void**>(w27.put()));
    w27->add_ScreenCaptureStarting(
        MakeCallback<ICoreWebView2ScreenCaptureStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2ScreenCaptureStartingEventArgs*>(
            IID_ICoreWebView2ScreenCaptureStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2ScreenCaptureStartingEventArgs* args) {
              return args->put_Cancel(TRUE);
            })
            .get(),
        &token);
    // Dropping files from outside is a property of the controller, not an event, so there is
    // nothing to answer later: it has to be off before the page is loaded.
    Ref<ICoreWebView2Controller4> c4;
    controller_->QueryInterface(IID_ICoreWebView2Controller4, reinterpret_cast<void**>(c4.put()));
    c4->put_AllowExternalDrop(FALSE);
  }

  void RunDeferred() {
    // The list is taken out before the tasks run, so a task that leads to a new entry in deferred_
    // cannot disturb the loop. A moved-from vector has no promised content, hence the clear. The
    // tasks and the references they hold go at the end.
    auto tasks = std::move(deferred_);
    deferred_.clear();
    for (auto& task : tasks) task();
  }

  // These getters lend the pointer without an AddRef: it lasts as long as the host holds it, so a
  // pointer taken before ReleaseAll must not be used after it.
  ICoreWebView2Environment* environment() const { return environment_.get(); }
  ICoreWebView2Controller* controller() const { return controller_.get(); }
  ICoreWebView2* webview() const { return webview_.get(); }
  DWORD pid() const { return pid_; }
  const std::wstring& user_data() const { return user_data_; }
  HWND window() const { return window_; }
  int completions() const { return completions_; }
  bool event_thread_wrong() const { return event_thread_wrong_; }
  // Set by a test between Start and Navigate; the NavigationStarting handler reads it when the
  // event comes.
  bool cancel_navigations_ = false;

  // Lets go of everything without Close, the other way a host can end its browser. The destructor
  // then finds no controller to close but still waits for the process, as pid_ stays.
  void ReleaseAll() {
    webview_.reset();
    controller_.reset();
    environment_.reset();
  }

 private:
  static inline int count_ = 0;
  std::size_t log_start_ = 0;
  std::wstring user_data_;
  HWND window_ = nullptr;
  // Taken when the host is made, so the test must create it on the thread whose loop will deliver
  // the events.
  DWORD thread_ = GetCurrentThreadId();
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> webview_;
  DWORD pid_ = 0;
  std::vector<std::string> events_;
  UINT64 navigation_id_ = 0;
  int completions_ = 0;
  bool event_thread_wrong_ = false;
  Policy policy_ = Policy::kLax;
  std::vector<std::function<void()>> deferred_;
};

// Started by the first test that asks for an address and kept until the program ends, so the port
// stays the same for the whole run.
Server& TheServer() {
  static Server server;
  return server;
}

std::string U8(const std::wstring& s) { return Narrow(s.c_str()); }

// --- the loader's entry points ------------------------------------------------------

struct CreationCase {
  const char* name;
  const char* script;
  HRESULT create;      // what Create... returns
  HRESULT completion;  // what its handler gets; S_FALSE: never called
  HRESULT controller;  // what the controller's handler gets, when there is an environment
  // What the version call returns, asked in the same test; on success it must also give a string.
  HRESULT version;
};

class Creation : public testing::TestWithParam<CreationCase> {};

// Takes one scripted outcome through the whole creation: the call's own result, the handler's
// result, that the handler waits for the message loop, and the controller. Where an environment
// was made, everything is then released and the log must show the browser's end.
TEST_P(Creation, AnswersAsScriptedAndNeverInsideTheCall) {
  const CreationCase& c = GetParam();
  ASSERT_TRUE(TheStandin().create) << "stand-in not loaded from " << U8(TheStandin().folder);
  Host host(c.script);
  HRESULT completed = S_FALSE;
  bool inside = false;
  EXPECT_EQ(host.CreateEnvironment(&completed, &inside), c.create);
  EXPECT_EQ(completed, c.completion);
  EXPECT_FALSE(inside) << "the completion handler ran inside Create...";
  // An environment exists exactly when the handler reported S_OK. Without one the controller steps
  // are skipped, so their expected value in such a row plays no part.
  EXPECT_EQ(host.environment() != nullptr, c.completion == S_OK);
  if (host.environment()) {
    EXPECT_EQ(host.CreateController(), c.controller);
    EXPECT_EQ(host.controller() != nullptr, c.controller == S_OK);
  }
  if (c.completion == S_OK) {
    // Released without a controller or after a failed one: the browser ends
    // too. Its exit is the first after the release: an earlier case's browser
    // may still be logging its own on a busy machine.
    host.ReleaseAll();
    const auto exited_after_release = [&] {
      // The lines are read in the order they were written, so the flag turns true at the release
      // and an exit counts from there on. An exit logged earlier, by another case's browser, is
      // passed over.
      bool released = false;
      for (const auto& line : host.Log()) {
        released = released || line.find("environment released") != std::string::npos;
        if (released && line.find("browser process exited") != std::string::npos) return true;
      }
      return false;
    };
    // Generous: a Wine process on a loaded machine takes seconds to end.
    EXPECT_TRUE(PumpUntil(exited_after_release, 20000));
  }
  // Starts as null so that a failing call which leaves it alone can be told from a success. The
  // string is the caller's to free, and freeing null does nothing.
  LPWSTR version = nullptr;
  EXPECT_EQ(TheStandin().version(nullptr, &version), c.version);
  EXPECT_EQ(version != nullptr, c.version == S_OK);
  CoTaskMemFree(version);
}

// The last argument names each test after its row. GoogleTest allows just letters, digits and
// underscores there, and the names in one list must differ.
INSTANTIATE_TEST_SUITE_P(Standin, Creation,
                         testing::Values(CreationCase{"ok", "", S_OK, S_OK, S_OK, S_OK},
                                         CreationCase{"no_runtime", "environment=no-runtime\n",
                                                      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                                      S_FALSE, S_OK,
                                                      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
                                         CreationCase{"environment_fails", "environment=fail\n",
                                                      S_OK, E_FAIL, S_OK, S_OK},
                                         CreationCase{"controller_fails", "controller=fail\n", S_OK,
                                                      S_OK, E_FAIL, S_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- navigations ------------------------------------------------------------------

struct NavigationCase {
  const char* name;
  const char* script;
  // A function, so that the address is worked out when the case runs: the server's port is not
  // known before it has started, and the file case writes its page at that moment.
  std::function<std::wstring()> url;
  bool cancel;
  std::vector<std::string> events;  // "<url>" stands for the address
  // How many requests this case adds at the server: 0 shows that nothing was fetched, 3 that both
  // redirects were followed.
  int server_requests;
  int wait_ms;  // for the last event; longer ones must not come
};

// "<url>" stands for the address navigated to, "<base>" for the server's origin.
std::vector<std::string> Expand(const std::vector<std::string>& events, const std::string& url,
                                const std::string& base) {
  std::vector<std::string> out;
  for (std::string e : events) {
    if (const auto at = e.find("<url>"); at != std::string::npos) e.replace(at, 5, url);
    if (const auto at = e.find("<base>"); at != std::string::npos) e.replace(at, 6, base);
    out.push_back(e);
  }
  return out;
}

// UNKNOWN is the status that goes with success. It also goes with the 404 page, which is expected
// as "completed 0" with this status: the page was not a success, yet the connection had no error.
// These strings stand above the lists that use them, as objects in one source are initialized in
// order.
const std::string kOk = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
const std::string kCanceled = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
const std::string kCannotConnect = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);

// A file beside the stand-in holding `text`, and its file: address.
std::wstring FileUrl(const std::wstring& name, const std::string& text) {
  // The file is written and closed before its address is returned, so the navigation finds it
  // complete.
  const std::wstring path = TheStandin().folder + L"\\" + name;
  std::ofstream(Narrow(path.c_str()), std::ios::binary) << text;
  std::wstring url = L"file:///";
  for (const wchar_t c : path) {
    url += c == L'\\' ? std::wstring(L"/") : c == L' ' ? std::wstring(L"%20") : std::wstring(1, c);
  }
  return url;
}

class Navigation : public testing::TestWithParam<NavigationCase> {};

// The page starts a download while it loads, and its load then fails: the
// refused download comes between the navigation's own events.
TEST(NavigationDownload, DownloadBeforeAFailedLoadComesBetweenItsEvents) {
  Host host("download_before_load=1\nload=fail\n");
  host.Start();
  // Strict, as it is that policy's handler which records "download" and cancels it; without Answer
  // the event would be missing from the list.
  host.Answer(Policy::kStrict);
  const std::wstring url = TheServer().Url("/ad.html");
  ASSERT_EQ(host.webview()->Navigate(url.c_str()), S_OK);
  const std::vector<std::string> expected = {"starting " + U8(url), "download",
                                             "completed 0 " + kCannotConnect};
  // Waits for as many events as expected, then a little longer, so a surplus event fails the
  // comparison as surely as a missing one.
  PumpUntil([&] { return host.events().size() >= expected.size(); }, 5000);
  Pump(300);
  EXPECT_EQ(host.events(), expected);
}

TEST(NavigationRefused, ScriptedNavigateFailsAtOnceWithNothingAfter) {
  Host host("navigate=fail\n");
  host.Start();
  // The error comes from the call itself, so neither a start nor a completion may follow; the
  // short pump gives them time to show up if they did.
  EXPECT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), E_FAIL);
  Pump(300);
  EXPECT_TRUE(host.events().empty());
}

// Runs one navigation and compares the complete list of events, so order, missing events and extra
// ones are covered by a single comparison. The number of requests at the server and the thread of
// the events are checked beside it.
TEST_P(Navigation, RaisesTheDocumentedEventsInOrder) {
  const NavigationCase& c = GetParam();
  Host host(c.script);
  host.Start();
  host.cancel_navigations_ = c.cancel;
  // The server is shared by the tests, so the count is compared with its value before this
  // navigation.
  const int before = TheServer().requests();
  const std::wstring url = c.url();
  const auto expected = Expand(c.events, U8(url), U8(TheServer().Url("")));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(host.webview()->Navigate(url.c_str()), S_OK);
  // Navigate must return before the first event is raised, as a host may still be setting its own
  // state after the call.
  EXPECT_TRUE(host.events().empty()) << "an event came inside Navigate";
  PumpUntil([&] { return host.events().size() >= expected.size(); }, c.wait_ms);
  // Taken before the extra pump, whose 300 ms would otherwise count towards the delay checked
  // below.
  const auto took = std::chrono::steady_clock::now() - started;
  Pump(300);  // nothing more may come
  EXPECT_EQ(host.events(), expected);
  EXPECT_EQ(TheServer().requests() - before, c.server_requests);
  EXPECT_FALSE(host.event_thread_wrong());
  if (std::string(c.script).find("load_delay_ms=700") != std::string::npos) {
    // A little under the scripted 700 ms, so that coarse timers do not fail the test while a load
    // without the delay still would.
    EXPECT_GE(took, std::chrono::milliseconds(650));
  }
}

// The rows differ mainly in where the response and its content fall relative to the completion. A
// redirect gives a response without content, as ERROR_NO_DATA, and then a new start marked as
// redirected. A fragment appears in the start but not in the response address, as it is not sent
// to the server. Addresses such as about:blank and data: complete without a response event.
INSTANTIATE_TEST_SUITE_P(
    Standin, Navigation,
    testing::Values(
        NavigationCase{
            "page",
            "",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk},
            1,
            5000},
        NavigationCase{
            "chunked_page",
            "",
            [] { return TheServer().Url("/chunked.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk},
            1,
            5000},
        NavigationCase{
            "content_after_completion",
            "content_after_completion=1\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "completed 1 " + kOk, "content close"},
            1,
            5000},
        NavigationCase{
            "not_found_page",
            "",
            [] { return TheServer().Url("/nothing"); },
            false,
            {"starting <url>", "response 404 GET <url>", "content not here", "completed 0 " + kOk},
            1,
            5000},
        NavigationCase{"cancelled",
                       "",
                       [] { return TheServer().Url("/ad.html"); },
                       true,
                       {"starting <url>", "completed 0 " + kCanceled},
                       0,
                       5000},
        NavigationCase{"connection_refused",
                       "",
                       [] { return L"http://127.0.0.1:" + std::to_wstring(RefusedPort()) + L"/"; },
                       false,
                       {"starting <url>", "completed 0 " + kCannotConnect},
                       0,
                       10000},
        NavigationCase{"load_fails",
                       "load=fail\n",
                       [] { return TheServer().Url("/ad.html"); },
                       false,
                       {"starting <url>", "completed 0 " + kCannotConnect},
                       0,
                       5000},
        NavigationCase{"load_never",
                       "load=never\n",
                       [] { return TheServer().Url("/ad.html"); },
                       false,
                       {"starting <url>"},
                       0,
                       1500},
        NavigationCase{
            "load_delayed",
            "load_delay_ms=700\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk},
            1,
            5000},
        NavigationCase{"about_blank",
                       "",
                       [] { return std::wstring(L"about:blank"); },
                       false,
                       {"starting <url>", "completed 1 " + kOk},
                       0,
                       5000},
        NavigationCase{"data_url",
                       "",
                       [] { return std::wstring(L"data:text/html,close"); },
                       false,
                       {"starting <url>", "completed 1 " + kOk},
                       0,
                       5000},
        NavigationCase{"https_is_not_fetched",
                       "",
                       [] { return std::wstring(L"https://127.0.0.1/ad.html"); },
                       false,
                       {"starting <url>", "completed 0 " + kCannotConnect},
                       0,
                       5000},
        NavigationCase{
            "redirect_chain",
            "",
            [] { return TheServer().Url("/redirect2.html"); },
            false,
            {"starting <url>", "response 301 GET <url>",
             "content failed " + std::to_string(ERROR_NO_DATA),
             "starting <base>/redirect.html redirected", "response 302 GET <base>/redirect.html",
             "content failed " + std::to_string(ERROR_NO_DATA),
             "starting <base>/ad.html redirected", "response 200 GET <base>/ad.html",
             "content close", "completed 1 " + kOk},
            3,
            5000},
        NavigationCase{"fragment_stays_in_the_browser",
                       "",
                       [] { return TheServer().Url("/ad.html#top"); },
                       false,
                       {"starting <url>", "response 200 GET <base>/ad.html", "content close",
                        "completed 1 " + kOk},
                       1,
                       5000},
        NavigationCase{
            "response_after_completion",
            "response_event=after_completion\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "completed 1 " + kOk, "response 200 GET <url>", "content close"},
            1,
            5000},
        NavigationCase{"no_response_event",
                       "response_event=none\n",
                       [] { return TheServer().Url("/ad.html"); },
                       false,
                       {"starting <url>", "completed 1 " + kOk},
                       1,
                       5000},
        NavigationCase{"content_fails",
                       "get_content=fail\n",
                       [] { return TheServer().Url("/ad.html"); },
                       false,
                       {"starting <url>", "response 200 GET <url>",
                        "content failed " + std::to_string(ERROR_CANCELLED), "completed 1 " + kOk},
                       1,
                       5000},
        NavigationCase{
            "content_refused",
            "get_content=refuse\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content refused", "completed 1 " + kOk},
            1,
            5000},
        NavigationCase{
            "content_long_after_completion",
            "content_delay_ms=1500\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "completed 1 " + kOk, "content close"},
            1,
            5000},
        NavigationCase{
            "file_page",
            "",
            [] { return FileUrl(L"local page.html", "close"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk},
            0,
            5000},
        NavigationCase{
            "second_completion",
            "second_completion_ms=200\n",
            [] { return TheServer().Url("/ad.html"); },
            false,
            {"starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk,
             "starting <url>", "response 200 GET <url>", "content close", "completed 1 " + kOk},
            2,
            5000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the page's steps after its load ------------------------------------------------

struct StepCase {
  const char* name;
  const char* after_load;
  Policy policy;
  std::vector<std::string> logged;      // each in some line of the log
  std::vector<std::string> not_logged;  // in none
  // Whether the downloaded file must exist at the end. The host's constructor removed any older
  // one, so a file found now is from this case.
  bool download_file;
  std::vector<std::string> events;  // each among the host's events
};

class AfterLoad : public testing::TestWithParam<StepCase> {};

TEST_P(AfterLoad, RaisesTheStepAndLogsTheHostsAnswer) {
  const StepCase& c = GetParam();
  Host host(std::string("after_load=") + c.after_load + "\n");
  host.Start();
  // After Start, which fetches the webview, and before Navigate, so that the answers are in place
  // when the page takes its steps.
  host.Answer(c.policy);
  ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return host.completions() > 0; }, 5000));
  // The steps come after the completion and some rows check that a line is absent, so they need
  // time to happen before the log is read.
  Pump(500);
  if (c.policy == Policy::kStrictDeferred) {
    // While the deferral is open the log must not yet hold an answer. RunDeferred then gives it
    // from outside the handler, and the second pump lets its effect reach the log.
    EXPECT_FALSE(host.Logged("DownloadStarting Cancel=")) << "answered before the deferral";
    host.RunDeferred();
    Pump(300);
  }
  for (const auto& part : c.logged) EXPECT_TRUE(host.Logged(part)) << part;
  for (const auto& part : c.not_logged) EXPECT_FALSE(host.Logged(part)) << part;
  EXPECT_EQ(Exists(TheStandin().folder + L"\\downloads\\standin-download.bin"), c.download_file);
  for (const auto& e : c.events) EXPECT_TRUE(host.Saw(e)) << e;
  EXPECT_FALSE(host.event_thread_wrong());
}

// Many steps come twice, strict and lax. The lines in capitals stand for what the user would have
// been shown or what got through; a lax row wants them there and the strict row of the same step
// wants them absent, so neither can pass just because the step did not run.
INSTANTIATE_TEST_SUITE_P(
    Standin, AfterLoad,
    testing::Values(
        StepCase{"download_cancelled",
                 "download",
                 Policy::kStrict,
                 {"DownloadStarting Cancel=1 Handled=1"},
                 {"DOWNLOAD WRITTEN"},
                 false,
                 {"download"}},
        StepCase{"download_deferred_then_cancelled",
                 "download",
                 Policy::kStrictDeferred,
                 {"answer deferred", "deferral completed", "DownloadStarting Cancel=1"},
                 {"DOWNLOAD WRITTEN"},
                 false,
                 {"download"}},
        StepCase{"download_not_cancelled",
                 "download",
                 Policy::kLax,
                 {"DownloadStarting Cancel=0", "DOWNLOAD WRITTEN"},
                 {},
                 true,
                 {}},
        StepCase{"new_window_handled",
                 "new_window",
                 Policy::kStrict,
                 {"NewWindowRequested Handled=1 NewWindow=0"},
                 {"NEW WINDOW OPENED"},
                 false,
                 {}},
        StepCase{
            "new_window_opened", "new_window", Policy::kLax, {"NEW WINDOW OPENED"}, {}, false, {}},
        StepCase{"dialogs_answered",
                 "alert,confirm,prompt,beforeunload",
                 Policy::kStrict,
                 {"ScriptDialogOpening alert Accept=0", "ScriptDialogOpening confirm Accept=0",
                  "ScriptDialogOpening prompt Accept=0 ResultText=",
                  "ScriptDialogOpening beforeunload Accept=0",
                  "settings AreDefaultScriptDialogsEnabled=0"},
                 {"SCRIPT DIALOG SHOWN"},
                 false,
                 {}},
        StepCase{"dialogs_shown",
                 "alert,prompt",
                 Policy::kLax,
                 {"SCRIPT DIALOG SHOWN alert", "SCRIPT DIALOG SHOWN prompt"},
                 {"ScriptDialogOpening"},
                 false,
                 {}},
        StepCase{"mailto_cancelled",
                 "mailto",
                 Policy::kStrict,
                 {"NavigationStarting mailto:x@example.com", "Cancel=1"},
                 {"EXTERNAL URI LAUNCHED", "LaunchingExternalUriScheme mailto"},
                 false,
                 {"starting mailto:x@example.com"}},
        StepCase{"mailto_launched",
                 "mailto",
                 Policy::kLax,
                 {"LaunchingExternalUriScheme mailto:x@example.com Cancel=0",
                  "EXTERNAL URI LAUNCHED mailto:x@example.com"},
                 {},
                 false,
                 {}},
        StepCase{
            "permissions_denied",
            "permission",
            Policy::kStrict,
            {"PermissionRequested geolocation State=deny", "PermissionRequested camera State=deny",
             "PermissionRequested notifications State=deny"},
            {"PERMISSION PROMPT SHOWN", "PERMISSION GRANTED"},
            false,
            {}},
        StepCase{"permissions_prompted",
                 "permission",
                 Policy::kLax,
                 {"PERMISSION PROMPT SHOWN geolocation"},
                 {},
                 false,
                 {}},
        StepCase{"basic_auth_cancelled",
                 "basic_auth",
                 Policy::kStrict,
                 {"BasicAuthenticationRequested Cancel=1"},
                 {"AUTH DIALOG SHOWN"},
                 false,
                 {}},
        StepCase{
            "basic_auth_dialog", "basic_auth", Policy::kLax, {"AUTH DIALOG SHOWN"}, {}, false, {}},
        StepCase{"client_cert_cancelled",
                 "client_cert",
                 Policy::kStrict,
                 {"ClientCertificateRequested Cancel=1 Handled=1"},
                 {"CLIENT CERTIFICATE DIALOG SHOWN"},
                 false,
                 {}},
        StepCase{"client_cert_dialog",
                 "client_cert",
                 Policy::kLax,
                 {"CLIENT CERTIFICATE DIALOG SHOWN"},
                 {},
                 false,
                 {}},
        StepCase{"cert_error_cancelled",
                 "cert_error",
                 Policy::kStrict,
                 {"ServerCertificateErrorDetected Action=cancel"},
                 {"CERTIFICATE ERROR ALLOWED"},
                 false,
                 {}},
        StepCase{"fullscreen",
                 "fullscreen",
                 Policy::kStrict,
                 {"ContainsFullScreenElementChanged ContainsFullScreenElement=1",
                  "get_ContainsFullScreenElement 1"},
                 {},
                 false,
                 {"fullscreen 1"}},
        StepCase{"frame_navigation_cancelled",
                 "frame_nav",
                 Policy::kStrict,
                 {"FrameNavigationStarting file:///C:/standin/frame.html Cancel=1"},
                 {},
                 false,
                 {}},
        StepCase{"screen_capture_cancelled",
                 "screen_capture",
                 Policy::kStrict,
                 {"ScreenCaptureStarting Cancel=1"},
                 {"SCREEN CAPTURE PICKER SHOWN"},
                 false,
                 {}},
        StepCase{"screen_capture_picker",
                 "screen_capture",
                 Policy::kLax,
                 {"ScreenCaptureStarting Cancel=0", "SCREEN CAPTURE PICKER SHOWN"},
                 {},
                 false,
                 {}},
        StepCase{"drop_refused",
                 "drop",
                 Policy::kStrict,
                 {"controller AllowExternalDrop=0", "page: external drop refused"},
                 {"EXTERNAL DROP TAKEN"},
                 false,
                 {}},
        StepCase{"drop_taken", "drop", Policy::kLax, {"EXTERNAL DROP TAKEN"}, {}, false, {}},
        StepCase{"unknown_step",
                 "dance",
                 Policy::kStrict,
                 {"script: unknown step dance"},
                 {},
                 false,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same three steps are repeated five times. The wait is for the last step of the list, so that
// when its fifth answer is logged those of the steps before it are there to be counted.
TEST(AfterLoadFlood, RepeatsTheStepsAndEveryAnswerIsLogged) {
  Host host("after_load=download,alert,new_window\nflood=5\n");
  host.Start();
  host.Answer(Policy::kStrict);
  ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
  ASSERT_TRUE(
      PumpUntil([&] { return host.CountLogged("NewWindowRequested Handled=1") == 5; }, 5000));
  EXPECT_EQ(host.CountLogged("DownloadStarting Cancel=1"), 5);
  EXPECT_EQ(host.CountLogged("ScriptDialogOpening alert Accept=0"), 5);
  EXPECT_FALSE(Exists(TheStandin().folder + L"\\downloads\\standin-download.bin"));
}

// --- the browser process ---------------------------------------------------------------

struct LifeCase {
  const char* name;
  const char* script;
  bool load_first;                  // navigate and wait for the completion first
  // Empty for the crash rows, where the browser ends by itself after the page has or has not
  // loaded.
  std::function<void(Host&)> end;   // what the host does to end it
  std::vector<std::string> events;  // in this order, among the host's
  bool host_must_terminate;         // the browser outlives the host's Close
};

class BrowserProcess : public testing::TestWithParam<LifeCase> {};

// Follows one browser process from its start to its end. Whether the user data folder is held is
// tested by trying to delete the lock file: that must fail while the process runs and succeed soon
// after it has gone.
TEST_P(BrowserProcess, EndsAsTheRuntimeWouldAndHoldsTheUserDataFolder) {
  const LifeCase& c = GetParam();
  Host host(c.script);
  host.Start();
  const DWORD pid = host.pid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(ProcessAlive(pid));
  const std::wstring lockfile = host.user_data() + L"\\EBWebView\\lockfile";
  EXPECT_TRUE(Exists(host.user_data() + L"\\EBWebView\\Local State"));
  EXPECT_FALSE(DeleteFileW(lockfile.c_str()))
      << "the user data folder is free while the browser runs";
  if (c.load_first) {
    ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
    // A browser that crashes before the load gives no completion, so its failure ends the wait as
    // well.
    PumpUntil([&] { return host.completions() > 0 || host.Saw("failed browser"); }, 5000);
    Pump(300);
  }
  c.end(host);
  const bool ended = PumpUntil([&] { return !ProcessAlive(pid); }, 1500);
  // A hanging browser must still be alive after this wait, although the host closed the
  // controller; the others must have ended by themselves or by the row's own action.
  EXPECT_EQ(ended, !c.host_must_terminate);
  if (!ended) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_TRUE(p);
    TerminateProcess(p, 1);
    CloseHandle(p);
  }
  // The exit event arrives through the message loop, some time after the process has gone, so the
  // loop must run on until the row's last event.
  PumpUntil([&] { return host.Saw(c.events.back()); }, 3000);
  std::vector<std::string> seen;
  for (const auto& e : host.events()) {
    // Keeps completions, failures and exits. The starting, response and content events belong to
    // the navigation tests and would only clutter the rows here.
    if (e.rfind("exited", 0) == 0 || e.rfind("failed", 0) == 0 || e.rfind("completed", 0) == 0) {
      seen.push_back(e);
    }
  }
  EXPECT_EQ(seen, c.events);
  // As on Windows, the files are free a moment after the process ended.
  EXPECT_TRUE(PumpUntil([&] { return DeleteFileW(lockfile.c_str()) != FALSE; }, 2000))
      << "the user data folder is still held";
  EXPECT_TRUE(host.Logged("browser process exited pid=" + std::to_string(pid)));
}

// A Close that works gives a normal exit and no failure event. A crash or a kill from outside
// gives "failed browser" first and then the failed exit. In the hang row the test ends the process
// after the Close, so a failed exit is expected without the failure event.
INSTANTIATE_TEST_SUITE_P(
    Standin, BrowserProcess,
    testing::Values(LifeCase{"controller_closed",
                             "",
                             false,
                             [](Host& h) { h.controller()->Close(); },
                             {"exited normal same-pid"},
                             false},
                    LifeCase{"after_the_page",
                             "",
                             true,
                             [](Host& h) { h.controller()->Close(); },
                             {"completed 1 " + kOk, "exited normal same-pid"},
                             false},
                    LifeCase{"crash",
                             "after_load=crash\n",
                             true,
                             [](Host&) {},
                             {"completed 1 " + kOk, "failed browser", "exited failed same-pid"},
                             false},
                    LifeCase{"crash_before_load",
                             "crash_before_load=1\n",
                             true,
                             [](Host&) {},
                             {"failed browser", "exited failed same-pid"},
                             false},
                    LifeCase{"hang",
                             "after_load=hang\n",
                             true,
                             [](Host& h) { h.controller()->Close(); },
                             {"completed 1 " + kOk, "exited failed same-pid"},
                             true},
                    LifeCase{"killed_by_the_host",
                             "",
                             false,
                             [](Host& h) {
                               HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, h.pid());
                               TerminateProcess(p, 1);
                               CloseHandle(p);
                             },
                             {"failed browser", "exited failed same-pid"},
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

// A helper process outlives the browser by a scripted 800 ms and holds a file in the profile. A
// host that wants to delete the folder must thus wait for BrowserProcessExited and not just for
// the browser's pid to go.
TEST(RuntimeHelper, OutlivesTheBrowserHoldingTheProfileAndBrowserProcessExitedWaitsForIt) {
  Host host("helper_linger_ms=800\n");
  host.Start();
  const DWORD pid = host.pid();
  const std::wstring helper_lock = host.user_data() + L"\\EBWebView\\helper-lock";
  // The helper makes its lock file in its own time, so the test waits for it before closing;
  // otherwise the checks below could run without a helper.
  ASSERT_TRUE(PumpUntil([&] { return Exists(helper_lock); }, 3000));
  host.controller()->Close();
  ASSERT_TRUE(PumpUntil([&] { return !ProcessAlive(pid); }, 1500));
  // This and the next check count on the helper's 800 ms still running, so nothing slow should be
  // put between them and the end of the browser above.
  EXPECT_FALSE(host.Saw("exited normal same-pid")) << "raised before the helper ended";
  EXPECT_FALSE(DeleteFileW(helper_lock.c_str())) << "the profile was free with the browser gone";
  EXPECT_TRUE(PumpUntil([&] { return host.Saw("exited normal same-pid"); }, 5000));
  EXPECT_TRUE(PumpUntil([&] { return DeleteFileW(helper_lock.c_str()) != FALSE; }, 2000));
  EXPECT_TRUE(host.Logged("runtime helper ends"));
}

TEST(ControllerOptions, InPrivateWhereTheEnvironmentHasThemAndNoneOnAnOlderOne) {
  // The number is the highest environment interface the script allows. "10" has controller
  // options, while "5" stands for an older runtime on which the plain way to a controller must
  // still work.
  for (const std::string interfaces : {"10", "5"}) {
    SCOPED_TRACE("environment_interfaces=" + interfaces);
    Host host("environment_interfaces=" + interfaces + "\n");
    HRESULT completed = S_FALSE;
    ASSERT_EQ(host.CreateEnvironment(&completed), S_OK);
    ASSERT_EQ(completed, S_OK);
    Ref<ICoreWebView2Environment10> environment10;
    const HRESULT asked = host.environment()->QueryInterface(
        IID_ICoreWebView2Environment10, reinterpret_cast<void**>(environment10.put()));
    if (interfaces == "5") {
      EXPECT_EQ(asked, E_NOINTERFACE);
      EXPECT_EQ(host.CreateController(), S_OK);
      // Without the tenth interface there are no options to test, and the host's destructor closes
      // the controller it just made.
      continue;
    }
    ASSERT_EQ(asked, S_OK);
    Ref<ICoreWebView2ControllerOptions> options;
    // The options object must come from the environment and be set before it is passed on: private
    // mode is chosen when the controller is made.
    ASSERT_EQ(environment10->CreateCoreWebView2ControllerOptions(options.put()), S_OK);
    ASSERT_EQ(options->put_IsInPrivateModeEnabled(TRUE), S_OK);
    HRESULT result = S_FALSE;
    Ref<ICoreWebView2Controller> controller;
    ASSERT_EQ(environment10->CreateCoreWebView2ControllerWithOptions(
                  host.window(), options.get(),
                  MakeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(
                      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                      [&](HRESULT hr, ICoreWebView2Controller* made) {
                        result = hr;
                        controller = Ref<ICoreWebView2Controller>::Own(made);
                        return S_OK;
                      })
                      .get()),
              S_OK);
    // Still the marker, so the handler has not run: the answer has to come from the loop, as with
    // the plain call.
    EXPECT_EQ(result, S_FALSE) << "answered inside the call";
    ASSERT_TRUE(PumpUntil([&] { return result != S_FALSE; }, 5000));
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(host.Logged("CreateCoreWebView2ControllerWithOptions parent="));
    EXPECT_TRUE(host.Logged("InPrivate=1 ProfileName="));
    ASSERT_TRUE(controller);
    // This controller belongs to the test and not to the host, whose destructor would not know to
    // close it.
    controller->Close();
  }
}

TEST(BrowserProcessRelease, EndsWhenTheHostReleasesEverythingWithoutClose) {
  Host host("");
  host.Start();
  const DWORD pid = host.pid();
  // Dropping the last references has to be enough to end the browser, for a host that goes without
  // calling Close. The log tells this way apart from a Close.
  host.ReleaseAll();
  EXPECT_TRUE(PumpUntil([&] { return !ProcessAlive(pid); }, 3000));
  EXPECT_TRUE(host.Logged("controller released without Close"));
  EXPECT_TRUE(host.Logged("browser process asked to end"));
}

// --- what a host's loop must stand ---------------------------------------------------------

std::atomic<bool> g_smoke_timer_ticked{false};

void CALLBACK OnSmokeTimer(HWND, UINT, UINT_PTR, DWORD) { g_smoke_timer_ticked = true; }

// post_stream_ms: a plain loop (PeekMessage of everything) never sees a
// WM_TIMER while the stream runs, since Windows hands it out only when no
// posted message waits; it comes once the stream has ended.
TEST(PostStream, HoldsBackWmTimerUntilTheStreamEnds) {
  Host host("post_stream_ms=600\n");
  host.Start();
  ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
  // The stream must be running before the timer is set, or the first tick could come before there
  // was anything to hold it back.
  ASSERT_TRUE(PumpUntil([&] { return host.Logged("page: one posted message waits"); }, 5000));
  g_smoke_timer_ticked = false;
  // With no window the timer belongs to this thread, and Windows picks the id, which KillTimer
  // needs later. DispatchMessage calls the procedure, so it runs inside the pump and on this
  // thread.
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &OnSmokeTimer);
  ASSERT_NE(timer, 0u);
  ASSERT_TRUE(PumpUntil([] { return g_smoke_timer_ticked.load(); }, 10000));
  KillTimer(nullptr, timer);
  // Read after the first tick: had the timer got through during the stream, the line that marks
  // the end would not be in the log yet.
  EXPECT_TRUE(host.Logged("page: the stream of posted messages ends after"))
      << "WM_TIMER came while the stream ran";
  // One line for the whole stream, however many messages went through it.
  EXPECT_EQ(host.CountLogged("page: one posted message waits"), 1);
}

// focus_hang_ms: a child window of the host's window, in a process of its
// own, that takes the focus in the host's input and then answers nothing.
TEST(FocusChild, TakesTheFocusHangsThenAnswersAndEndsWithTheBrowser) {
  Host host("focus_hang_ms=2000\n");
  host.Start();
  // Focus can go just to a window that is shown and in front, so the host's window, hidden until
  // now, is brought there first.
  ShowWindow(host.window(), SW_SHOW);
  SetForegroundWindow(host.window());
  ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return host.Logged("focus child stops answering"); }, 10000));
  EXPECT_TRUE(host.Logged("focus child has the focus"));
  // Found by its class among the children of the host's window. The comparison of the process ids
  // then shows that a child window can belong to another process, whose silence the host has to
  // live with.
  HWND child = FindWindowExW(host.window(), nullptr, L"QuenwickStandinFocusChild", nullptr);
  ASSERT_NE(child, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(child, &pid);
  EXPECT_NE(pid, GetCurrentProcessId());
  DWORD_PTR answer = 0;
  // On a slow machine the scripted two seconds may already be over, and an answer would then be
  // right, so the check is made only while the log does not show the end of the hang.
  if (!host.Logged("focus child answers again")) {
    // SendMessageTimeoutW returns 0 when no answer came in time. A plain SendMessage would hang
    // this test along with the child.
    EXPECT_EQ(SendMessageTimeoutW(child, WM_NULL, 0, 0, SMTO_NORMAL, 200, &answer), 0)
        << "the child answered while it should hang";
  }
  ASSERT_TRUE(PumpUntil([&] { return host.Logged("focus child answers again"); }, 10000));
  EXPECT_NE(SendMessageTimeoutW(child, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer), 0);
  host.ReleaseAll();
  EXPECT_TRUE(
      PumpUntil([&] { return host.Logged("focus child ends with the browser process"); }, 5000));
}

// --- COM manners ------------------------------------------------------------------------

struct InterfaceCase {
  const char* name;
  const IID* iid;
  HRESULT expected;
};

class WebViewInterfaces : public testing::TestWithParam<InterfaceCase> {};

// Asks the webview, its settings, the controller and the environment for one interface; the row's
// result is S_OK if one of the four has it. Along the way it checks COM's rules for both answers.
TEST_P(WebViewInterfaces, AnswerOnlyWhatTheStandinImplements) {
  const InterfaceCase& c = GetParam();
  Host host("");
  host.Start();
  Ref<ICoreWebView2Settings> settings;
  ASSERT_EQ(host.webview()->get_Settings(settings.put()), S_OK);
  // The webview, its settings, controller and environment: one of them answers.
  IUnknown* objects[] = {host.webview(), settings.get(), host.controller(), host.environment()};
  HRESULT best = E_NOINTERFACE;
  for (IUnknown* object : objects) {
    // Starts as something other than null, so the check after a refusal proves that the call
    // itself wrote the null.
    void* out = reinterpret_cast<void*>(1);
    const HRESULT hr = object->QueryInterface(*c.iid, &out);
    if (hr == S_OK) {
      best = S_OK;
      // The versions of an interface build on each other, so one object with one pointer can serve
      // the whole chain; a different address would mean a separate object.
      EXPECT_EQ(out, static_cast<void*>(object)) << "not one object with the whole chain";
      // A successful query hands over a reference, which would otherwise keep the object, and with
      // it the browser, alive beyond the test.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(best, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Standin, WebViewInterfaces,
    testing::Values(InterfaceCase{"webview_2", &IID_ICoreWebView2_2, S_OK},
                    InterfaceCase{"webview_4", &IID_ICoreWebView2_4, S_OK},
                    InterfaceCase{"webview_5", &IID_ICoreWebView2_5, S_OK},
                    InterfaceCase{"webview_10", &IID_ICoreWebView2_10, S_OK},
                    InterfaceCase{"webview_14", &IID_ICoreWebView2_14, S_OK},
                    InterfaceCase{"webview_18", &IID_ICoreWebView2_18, S_OK},
                    InterfaceCase{"webview_27", &IID_ICoreWebView2_27, S_OK},
                    InterfaceCase{"settings_6", &IID_ICoreWebView2Settings6, S_OK},
                    InterfaceCase{"settings_7", &IID_ICoreWebView2Settings7, S_OK},
                    InterfaceCase{"settings_8", &IID_ICoreWebView2Settings8, E_NOINTERFACE},
                    InterfaceCase{"controller_4", &IID_ICoreWebView2Controller4, S_OK},
                    InterfaceCase{"environment_5", &IID_ICoreWebView2Environment5, S_OK},
                    InterfaceCase{"environment_10", &IID_ICoreWebView2Environment10, S_OK},
                    InterfaceCase{"environment_11", &IID_ICoreWebView2Environment11, E_NOINTERFACE},
                    InterfaceCase{"composition_controller", &IID_ICoreWebView2CompositionController,
                                  E_NOINTERFACE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComManners, AnOlderRuntimesChainsStopWhereTheScriptSays) {
  // The numbers are the last version that each kind of object answers to. A launcher can so be
  // tried against a runtime that lacks the newest interfaces.
  Host host("controller_interfaces=3\nwebview_interfaces=26\nsettings_interfaces=6\n");
  host.Start();
  Ref<ICoreWebView2Settings> settings;
  ASSERT_EQ(host.webview()->get_Settings(settings.put()), S_OK);
  struct Row {
    IUnknown* object;
    const IID* last;
    const IID* beyond;
  };
  const Row rows[] = {
      {host.controller(), &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4},
      {host.webview(), &IID_ICoreWebView2_26, &IID_ICoreWebView2_27},
      {settings.get(), &IID_ICoreWebView2Settings6, &IID_ICoreWebView2Settings7},
  };
  // For each object the last allowed version must be there and the next one must not: with 26 for
  // the webview, ICoreWebView2_26 answers and ICoreWebView2_27 gives E_NOINTERFACE and a null
  // pointer.
  for (const Row& row : rows) {
    void* out = nullptr;
    ASSERT_EQ(row.object->QueryInterface(*row.last, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(row.object->QueryInterface(*row.beyond, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(ComManners, CountsReferencesLogsSettingsAndRefusesOtherThreads) {
  Host host("");
  host.Start();
  ICoreWebView2* webview = host.webview();
  EXPECT_EQ(webview->AddRef(), 3u);  // the controller's, the host's, this one
  EXPECT_EQ(webview->Release(), 2u);

  Ref<ICoreWebView2Settings> settings;
  ASSERT_EQ(webview->get_Settings(settings.put()), S_OK);
  // Starts as the opposite of the expected value, so the getter must really have written FALSE.
  BOOL value = TRUE;
  EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->get_AreDevToolsEnabled(&value), S_OK);
  EXPECT_FALSE(value);
  EXPECT_TRUE(host.Logged("settings AreDevToolsEnabled=0"));
  EXPECT_TRUE(host.Logged("settings get AreDevToolsEnabled=0"));

  EXPECT_EQ(webview->Reload(), E_NOTIMPL);
  EXPECT_TRUE(host.Logged("not implemented ICoreWebView2::Reload"));

  // The webview belongs to the thread that made it. The raw pointer is used from another thread
  // here, and join blocks this one meanwhile, so the refusal must come without help from this
  // thread's message loop.
  HRESULT other = S_OK;
  std::thread([&] { other = webview->Navigate(L"about:blank"); }).join();
  EXPECT_EQ(other, RPC_E_WRONG_THREAD);
  EXPECT_TRUE(host.Logged("WRONG THREAD Navigate"));

  bool script_done = false;
  std::string id;
  ASSERT_EQ(webview->AddScriptToExecuteOnDocumentCreated(
                L"document.title='x'",
                MakeCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
                    IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                    [&](HRESULT hr, LPCWSTR script_id) {
                      script_done = SUCCEEDED(hr);
                      id = Narrow(script_id);
                      return S_OK;
                    })
                    .get()),
            S_OK);
  // The completion is due from the loop, not from inside the call. The id is copied in the
  // handler, as the text is merely lent for that time, and is then matched with the log.
  EXPECT_FALSE(script_done);
  EXPECT_TRUE(PumpUntil([&] { return script_done; }, 2000));
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(host.Logged("AddScriptToExecuteOnDocumentCreated id=" + id + " document.title='x'"));

  RECT bounds{0, 0, 320, 200};
  EXPECT_EQ(host.controller()->put_Bounds(bounds), S_OK);
  EXPECT_EQ(host.controller()->put_IsVisible(FALSE), S_OK);
  EXPECT_EQ(host.controller()->put_ZoomFactor(1.25), S_OK);
  EXPECT_TRUE(host.Logged("controller Bounds=0,0,320,200"));
  EXPECT_TRUE(host.Logged("controller IsVisible=0"));
  EXPECT_TRUE(host.Logged("controller ZoomFactor=1.25"));
  EXPECT_EQ(host.controller()->NotifyParentWindowPositionChanged(), S_OK);
  EXPECT_EQ(host.controller()->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), S_OK);
  EXPECT_TRUE(host.Logged("controller NotifyParentWindowPositionChanged"));
  EXPECT_TRUE(host.Logged("controller MoveFocus programmatic"));
  // Last of all, since after it the webview object is still held but closed: a Navigate must then
  // answer ERROR_INVALID_STATE.
  EXPECT_EQ(host.controller()->Close(), S_OK);
  EXPECT_EQ(webview->Navigate(L"about:blank"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// A script is in place for navigations once its completion came: a Navigate
// before that is logged in capitals, as the launcher must never do it.
TEST(ScriptsInPlace, CompleteAsScriptedAndANavigationBeforeIsLogged) {
  struct Row {
    const char* script;
    bool completes;
    HRESULT result;
  };
  // The rows are: at once, late, with an error, and not at all. The second column says whether the
  // completion comes, the third what it reports.
  const Row rows[] = {
      {"", true, S_OK},
      {"add_script_delay_ms=300\n", true, S_OK},
      {"add_script=fail\n", true, E_FAIL},
      {"add_script=never\n", false, S_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    Host host(row.script);
    host.Start();
    bool done = false;
    HRESULT result = S_FALSE;
    ASSERT_EQ(host.webview()->AddScriptToExecuteOnDocumentCreated(
                  L"window.print = function () {};",
                  MakeCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               HRESULT, LPCWSTR>(
                      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                      [&](HRESULT hr, LPCWSTR) {
                        done = true;
                        result = hr;
                        return S_OK;
                      })
                      .get()),
              S_OK);
    // No message has been handled since the script was added, so its completion cannot have come
    // yet, not even in the row without a delay.
    ASSERT_EQ(host.webview()->Navigate(L"about:blank"), S_OK);
    EXPECT_TRUE(host.Logged("NAVIGATE BEFORE SCRIPT READY (1 pending)"));
    // In the row that does not complete this runs for its full two seconds; a completion within
    // that time would fail the comparison.
    EXPECT_EQ(PumpUntil([&] { return done; }, 2000), row.completes);
    if (!row.completes) continue;
    EXPECT_EQ(result, row.result);
    ASSERT_EQ(host.webview()->Navigate(L"about:blank"), S_OK);
    // Still the one line from the first Navigate: after the completion, even one that reports a
    // failure, a navigation no longer counts as too early.
    EXPECT_EQ(host.CountLogged("NAVIGATE BEFORE SCRIPT READY"), 1);
  }
}

TEST(PdfToolbar, HiddenItemsAreKeptAndLogged) {
  Host host("");
  host.Start();
  Ref<ICoreWebView2Settings> settings;
  ASSERT_EQ(host.webview()->get_Settings(settings.put()), S_OK);
  Ref<ICoreWebView2Settings7> settings7;
  ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings7,
                                     reinterpret_cast<void**>(settings7.put())),
            S_OK);
  // Starts as a value that is not expected, so reading NONE proves that the getter wrote it and
  // that nothing is hidden by default.
  COREWEBVIEW2_PDF_TOOLBAR_ITEMS items = COREWEBVIEW2_PDF_TOOLBAR_ITEMS_SEARCH;
  EXPECT_EQ(settings7->get_HiddenPdfToolbarItems(&items), S_OK);
  EXPECT_EQ(items, COREWEBVIEW2_PDF_TOOLBAR_ITEMS_NONE);
  // The combined flags are an integer and need the cast back to the enumeration. The two together
  // are what the log shows as 0x3.
  EXPECT_EQ(settings7->put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS(
                COREWEBVIEW2_PDF_TOOLBAR_ITEMS_PRINT | COREWEBVIEW2_PDF_TOOLBAR_ITEMS_SAVE)),
            S_OK);
  EXPECT_EQ(settings7->get_HiddenPdfToolbarItems(&items), S_OK);
  EXPECT_EQ(items, COREWEBVIEW2_PDF_TOOLBAR_ITEMS_PRINT | COREWEBVIEW2_PDF_TOOLBAR_ITEMS_SAVE);
  EXPECT_TRUE(host.Logged("settings HiddenPdfToolbarItems=0x3"));
}

// The windows of the runtime's shapes come as Windows makes them: the owner
// (GW_OWNER) the host's window or none, GetParent naming it only for a popup,
// and each from the process it claims to be of.
TEST(WindowShapes, ComeOwnedAsWindowsMakesThemFromTheProcessesTheyClaim) {
  struct Row {
    const char* shape;
    bool owned;           // GW_OWNER is the host's window
    bool parent_is_owner;  // GetParent names it (WS_POPUP), else none
    bool runtime;         // a child of the browser process, else of the host's
  };
  const Row rows[] = {
      {"owned_dialog", true, true, true},     {"owned_window", true, false, true},
      {"owned_popup", true, true, true},      {"owned_tooltip", true, true, true},
      {"unowned_window", false, false, true}, {"other_window", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    Host host(std::string("after_load=") + row.shape + "\n");
    host.Start();
    ASSERT_EQ(host.webview()->Navigate(TheServer().Url("/ad.html").c_str()), S_OK);
    const std::string opens = std::string("window ") + row.shape + " opens";
    // A long wait, as for the other steps that may need a new process on a busy machine.
    ASSERT_TRUE(PumpUntil([&] { return host.Logged(opens); }, 20000));
    std::string line;
    // Goes through the lines to the end and keeps the last that matches, whose fields are then
    // read.
    for (const auto& logged : host.Log()) {
      if (logged.find(opens) != std::string::npos) line = logged;
    }
    // Reads the number after a key. The keys begin with a blank so that one cannot match inside a
    // longer word. From " owner=1a2 GetParent=0" in base 16, " owner=" gives 0x1a2, that is 418,
    // as strtoull stops at the blank. A key that is not there gives 0, the same as no window.
    const auto field = [&line](const char* key, int base) {
      const auto at = line.find(key);
      return at == std::string::npos ? 0ull
                                     : std::strtoull(line.c_str() + at + strlen(key), nullptr, base);
    };
    const auto host_window = static_cast<unsigned long long>(
        reinterpret_cast<UINT_PTR>(host.window()));
    EXPECT_EQ(field(" owner=", 16), row.owned ? host_window : 0ull) << line;
    EXPECT_EQ(field(" GetParent=", 16), row.parent_is_owner ? host_window : 0ull) << line;
    // A process id, so decimal, unlike the window handles above. It names the parent of the
    // process that made the window, which tells the runtime's windows from those of some other
    // program the host started.
    EXPECT_EQ(field(" parent=", 10), row.runtime ? host.pid() : GetCurrentProcessId()) << line;
  }
}

// refuse=<call>: that one call answers E_FAIL and is logged; the others, and
// the same call of another name, answer as ever.
TEST(RefusedCall, OnlyTheNamedCallAnswersEFail) {
  // One handler for the rows, registered with a new host each time. The Ref holds it throughout,
  // whether or not a registration is refused.
  const auto handler = MakeCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*) { return S_OK; });
  struct Row {
    const char* refuse;
    HRESULT devtools, status_bar, new_window;
  };
  // The last row names a call that does not exist: nothing is refused and nothing logged. The
  // status bar setting is refused in no row and shows that a neighbouring call is left alone.
  // Start makes none of the calls named here, so it still succeeds.
  const Row rows[] = {
      {"put_AreDevToolsEnabled", E_FAIL, S_OK, S_OK},
      {"add_NewWindowRequested", S_OK, S_OK, E_FAIL},
      {"put_NoSuchSetting", S_OK, S_OK, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refuse);
    Host host(std::string("refuse=") + row.refuse + "\n");
    host.Start();
    Ref<ICoreWebView2Settings> settings;
    ASSERT_EQ(host.webview()->get_Settings(settings.put()), S_OK);
    EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), row.devtools);
    EXPECT_EQ(settings->put_IsStatusBarEnabled(FALSE), row.status_bar);
    EventRegistrationToken token{};
    EXPECT_EQ(host.webview()->add_NewWindowRequested(handler.get(), &token), row.new_window);
    // The log must mention a refusal exactly when the row expects one of the calls to fail.
    const bool refused = row.devtools != S_OK || row.new_window != S_OK;
    EXPECT_EQ(host.Logged(std::string("refused ") + row.refuse + " (script)"), refused);
  }
}

}  // namespace

// The tests run on this thread, so the apartment entered here is the one in which the webviews are
// made and the loops run. GoogleTest takes its own options out of the arguments first.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The launcher's UI thread is a single-threaded apartment, as WebView2 wants.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Kept in a variable so that COM is left before the program returns the result, by which time
  // the hosts of the tests have released their objects.
  const int status = RUN_ALL_TESTS();
  CoUninitialize();
  return status;
}
