#include "host/windows/win_browser.h"

#include <WebView2.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "host/page_address.h"
#include "host/windows/win_com.h"
#include "host/windows/win_files.h"
#include "host/windows/win_library.h"
#include "host/windows/win_lock.h"
#include "host/windows/win_text.h"
#include "page_guard_js.h"

namespace quenwick::host {
namespace {

namespace fs = std::filesystem;

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The per-run profile folders of earlier versions, in %TEMP%; a running one
// holds its owner file open without delete sharing.
constexpr wchar_t kEarlierFolderPattern[] = L"quenwick-webview2-*";
constexpr wchar_t kEarlierOwnerFile[] = L"owner.lock";
// A page has loaded in this process (a navigation completed with success):
// only such a run tidies what earlier versions left
// (RemoveEarlierTemporaryFolders).
bool g_page_shown = false;
// How long the end waits for the browser's process before it ends it.
constexpr DWORD kBrowserEndWaitMs = 1000;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// The engine's own switches, passed to the browser process as it starts: they
// take whole families of the web platform out of every document and frame,
// where no script of the page can reach them. Each removes something an
// advertisement never needs and that opens a window, a system dialog, a
// prompt or the player's devices and accounts (the names are those that
// tests/chromium/engine_switches.txt checks in Chromium):
//   FileSystemAccessLocal: the open, save and folder pickers (FileSystemAccess
//   takes nothing more away that a page can see);
//   DocumentPictureInPictureAPI: a window of the page's own, outside ours;
//   WebAuth: security keys and passkeys (the system's sign-in dialog);
//   EyeDropperAPI: the screen colour picker;
//   WebUSB, WebHID, Serial: the device choosers;
//   FedCm: the identity provider's dialog; WebOTP: one-time codes;
//   Presentation: the cast dialog; FontAccess: the fonts installed, and a
//   prompt; WebXR: immersive sessions;
//   WebPayments: PaymentRequest and its sheet;
//   WebIdentityDigitalCredentials: a wallet's documents.
// Chromium takes only the last of a repeated switch: one of each.
// --auth-server-allowlist names a host that cannot exist (.invalid, RFC
// 2606), so that no server gets the player's Windows sign-in (NTLM or
// Negotiate) without asking, an intranet name included: the zones would
// otherwise decide. Microsoft says such switches "might be removed or altered
// at any time": they are a first layer. The guard script, the events below
// and the window sweep (win_dialog_sweep.h) stand without them.
constexpr wchar_t kEngineSwitches[] =
    L"--disable-blink-features=FileSystemAccessLocal,DocumentPictureInPictureAPI,WebAuth,"
    L"EyeDropperAPI,WebUSB,WebHID,Serial,FedCm,WebOTP,Presentation,FontAccess,WebXR "
    L"--disable-features=WebPayments,WebIdentityDigitalCredentials "
    L"--auth-server-allowlist=quenwick.invalid";
// The runtime the SDK of the build was made for (scripts/webview2-sdk: SDK
// 1.0.2903.40); what a default options object answers, as the documentation
// says of TargetCompatibleBrowserVersion.
constexpr wchar_t kTargetBrowserVersion[] = L"131.0.2903.40";

HRESULT CopyOut(const std::wstring& text, LPWSTR* value) {
  if (value == nullptr) return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*value == nullptr) return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *value);
  return S_OK;
}

// The environment's options: the switches above, everything else as the
// runtime has it by default (no single sign-on with the system's account).
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) noexcept override {
    return Answer(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) noexcept override {
    return Take(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) noexcept override {
    return Answer(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) noexcept override {
    return Take(language_, value);
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) noexcept override {
    return Answer(version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) noexcept override {
    return Take(version_, value);
  }
  HRESULT STDMETHODCALLTYPE
  get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) noexcept override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) noexcept override {
    single_sign_on_ = allow;
    return S_OK;
  }

 private:
  static HRESULT Answer(const std::wstring& text, LPWSTR* value) noexcept {
    try {
      return CopyOut(text, value);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  static HRESULT Take(std::wstring& field, LPCWSTR value) noexcept {
    try {
      field = value != nullptr ? value : L"";
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  std::atomic<ULONG> count_{1};
  std::wstring arguments_ = kEngineSwitches;
  std::wstring language_;
  std::wstring version_ = kTargetBrowserVersion;
  BOOL single_sign_on_ = FALSE;
};

// The schemes the page may go to (IsWebAddress); anything else (mailto:,
// file:, a program's own protocol) is refused before a program could be
// started for it or a file or a network share read.
bool AllowedAddress(const std::wstring& uri) { return IsWebAddress(Narrow(uri)); }

std::uint64_t Ticks(const FILETIME& time) {
  return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  return GetProcessTimes(process, &created, &exited, &kernel, &user) ? Ticks(created) : 0;
}

// The process that started `pid`, as the system noted it; 0 when not found.
DWORD ParentProcessId(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// A handle to the browser's process, so that the end can wait for it and end
// it if it hangs without ever naming a process by a number that may since
// have gone to another. Taken only for a running child of ours, started after
// us and before `controller_came`: the runtime gave us its number while the
// process was up, so no other process can have had it since. A browser that
// another launcher started and shares with us (the same profile folder) is
// not ours to end: null then, as when anything is in doubt.
HANDLE OpenOwnBrowserProcess(DWORD pid, std::uint64_t controller_came) {
  if (pid == 0) return nullptr;
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return nullptr;
  const std::uint64_t created = CreationTime(process);
  const bool ours = created != 0 && created >= CreationTime(GetCurrentProcess()) &&
                    created <= controller_came && ParentProcessId(pid) == GetCurrentProcessId() &&
                    WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (ours) return process;
  CloseHandle(process);
  return nullptr;
}

std::uint64_t Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return Ticks(now);
}

// An address without its fragment: the fragment never reaches the server, so
// the request that fetches a document is named without it.
std::wstring WithoutFragment(const std::wstring& uri) { return uri.substr(0, uri.find(L'#')); }

// A response that sends the navigation on to another address: never the
// document itself (WebView2 gives no content for one).
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How long the first navigation waits for the page guard to be in place
// (AddScriptToExecuteOnDocumentCreated's completion). Past it, no page.
constexpr std::chrono::milliseconds kGuardWait{5000};

// One-shot timers on this thread's message loop, for the bounded waits above:
// SetTimer without a window, its TimerProc run by DispatchMessage.
std::map<UINT_PTR, std::function<void()>>& PendingWaits() {
  static std::map<UINT_PTR, std::function<void()>> waits;
  return waits;
}

void CALLBACK OnWaitOver(HWND, UINT, UINT_PTR id, DWORD) noexcept {
  KillTimer(nullptr, id);
  auto& waits = PendingWaits();
  const auto found = waits.find(id);
  if (found == waits.end()) return;
  const std::function<void()> over = std::move(found->second);
  waits.erase(found);
  try {
    over();
  } catch (...) {
    // Nothing may unwind into DispatchMessage; the wait's end changes nothing then.
  }
}

// Runs `over` once after `wait`; 0 when the system has no timer left.
UINT_PTR StartWait(std::chrono::milliseconds wait, std::function<void()> over) {
  const UINT_PTR id = SetTimer(nullptr, 0, UINT(wait.count()), &OnWaitOver);
  if (id != 0) PendingWaits()[id] = std::move(over);
  return id;
}

void StopWait(UINT_PTR& id) {
  if (id == 0) return;
  KillTimer(nullptr, id);
  PendingWaits().erase(id);
  id = 0;
}

// What the page may not do that WebView2 has no switch for (print, the file
// and colour choosers, the file system pickers) is refused by a script that
// runs in every document and frame before the page's own: page_guard.js, built
// into the exe (page_guard_js.h) and run by tests/chromium in Chromium as here.
const wchar_t* PageGuard() {
  static const std::wstring script = Widen(embedded::kPageGuardScript);
  return script.c_str();
}

std::vector<std::uint8_t> ReadStream(IStream* stream) {
  std::vector<std::uint8_t> bytes;
  if (stream == nullptr) return bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    if (got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    if (FAILED(hr) || hr == S_FALSE || got == 0) break;
  }
  return bytes;
}

// The interfaces whose switches refuse what the page could otherwise do, with
// the runtime that brought each (README.md). A runtime without any of them
// would leave that door open: it shows no page, and the game starts as it
// would without a browser. Named by the first one missing, or "" when all
// are there.
std::string MissingLockDown(const Com<ICoreWebView2Controller>& controller,
                            const Com<ICoreWebView2>& view) {
  if (!controller.As<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
    return "ICoreWebView2Controller4";  // files dropped on the page
  }
  struct Needed {
    const IID* iid;
    const char* name;
  };
  // Downloads, client certificates, sign-in prompts, certificate errors,
  // other programs' schemes: each would otherwise ask the player or act.
  for (const Needed& needed : {Needed{&IID_ICoreWebView2_4, "ICoreWebView2_4"},
                               Needed{&IID_ICoreWebView2_5, "ICoreWebView2_5"},
                               Needed{&IID_ICoreWebView2_10, "ICoreWebView2_10"},
                               Needed{&IID_ICoreWebView2_14, "ICoreWebView2_14"},
                               Needed{&IID_ICoreWebView2_18, "ICoreWebView2_18"}}) {
    if (!view.As<IUnknown>(*needed.iid)) return needed.name;
  }
  Com<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.out())) || !settings) return "ICoreWebView2Settings";
  // Print and save keys, the save-password prompt, the PDF toolbar's print
  // and save.
  for (const Needed& needed : {Needed{&IID_ICoreWebView2Settings3, "ICoreWebView2Settings3"},
                               Needed{&IID_ICoreWebView2Settings4, "ICoreWebView2Settings4"},
                               Needed{&IID_ICoreWebView2Settings7, "ICoreWebView2Settings7"}}) {
    if (!settings.As<IUnknown>(*needed.iid)) return needed.name;
  }
  return {};
}

}  // namespace

struct WebView2Browser::State {
  HWND parent = nullptr;
  Events events;
  HMODULE loader = nullptr;

  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  UINT32 browser_pid = 0;
  HANDLE browser_process = nullptr;  // ours, from OpenOwnBrowserProcess; null if in doubt
  bool browser_exited = false;       // every process of the runtime has ended
  std::optional<EventRegistrationToken> exited_token;

  std::optional<std::wstring> pending_url;
  bool fills = false;
  bool completed_once = false;
  bool unavailable = false;
  bool shut = false;

  // The page guard (PageGuard()): no navigation before it is in place.
  bool guard_ready = false;
  UINT_PTR guard_wait = 0;

  // The main document of the current navigation. Its text is the body of the
  // response to the address the navigation ends at (after its redirects,
  // without the fragment), whichever order WebView2 raises the response, its
  // content and the completion in.
  struct Document {
    UINT64 navigation = 0;
    std::wstring uri;              // where it goes now, without the fragment
    unsigned generation = 0;       // a redirect or a new navigation moves it on
    bool response_taken = false;   // the response for `uri` came
    bool content_pending = false;  // its GetContent has not answered yet
    std::optional<std::string> bytes;
    // Its completion went out before the bytes came: they follow as one more
    // completion, which the launcher tests for the close signal.
    bool text_owed = false;
  } document;
  std::set<UINT64> refused_navigations;
  // A download refused since the current navigation started: a failed load
  // that follows is that download's, and the page shown stays.
  bool download_refused = false;

  // The launcher's own navigation: asked for, then known by its id once
  // NavigationStarting names it. Refused (a redirect to another program's
  // address or to a file), it is the page lost; only it may go to the file:
  // address tavro.ini names, and only when it did not come from a redirect.
  bool own_navigation_asked = false;
  std::optional<UINT64> own_navigation;
  bool own_file_allowed = false;

  void Unavailable(const std::string& why) {
    if (shut || completed_once || unavailable) return;
    unavailable = true;
    if (events.on_unavailable) events.on_unavailable(why);
  }

  void Complete(std::optional<std::string> bytes) {
    if (shut) return;
    completed_once = true;
    if (events.on_complete) events.on_complete(std::move(bytes));
  }

  void ApplyBounds() {
    if (!controller) return;
    RECT bounds{0, 0, 1, 1};
    if (fills) GetClientRect(parent, &bounds);
    controller->put_Bounds(bounds);
  }

  // The page takes the focus the window has, while it is in view.
  void FocusIfShown() {
    if (!controller || !fills || GetFocus() != parent) return;
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  // False when the browser refused any of it: the page is lost then.
  bool Configure(const std::shared_ptr<State>& self);
  void AddPageGuard(const std::shared_ptr<State>& self);
  // False when the view refused the address at once.
  bool NavigateWhenReady();
  void OnDocumentStarting(UINT64 id, const std::wstring& uri, bool redirected);
  void OnDocumentResponse(const std::shared_ptr<State>& self,
                          ICoreWebView2WebResourceResponseReceivedEventArgs* args);
  void OnDocumentCompleted(UINT64 id);
  bool OnNavigationStarting(UINT64 id, const std::wstring& uri, bool redirected);
  void OnEnvironment(const std::shared_ptr<State>& self, ICoreWebView2Environment* made);
  void OnController(const std::shared_ptr<State>& self, ICoreWebView2Controller* made);
};

// The page goes to its address only once the guard is in place; the
// documentation says the script is there for navigations only after its
// completed handler ran. A guard that fails, or does not come within
// kGuardWait, costs the advertisement, never the game.
void WebView2Browser::State::AddPageGuard(const std::shared_ptr<State>& self) {
  const std::weak_ptr<State> weak = self;
  guard_wait = StartWait(kGuardWait, [weak] {
    if (auto s = weak.lock()) {
      s->guard_wait = 0;
      if (!s->guard_ready) s->Unavailable("the page guard was not in place in time");
    }
  });
  const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(
      PageGuard(), MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                      [self](HRESULT error, LPCWSTR) {
                        StopWait(self->guard_wait);
                        if (self->shut || self->unavailable) return S_OK;
                        if (FAILED(error)) {
                          self->Unavailable("the page guard was refused (" + Hex(error) + ")");
                          return S_OK;
                        }
                        self->guard_ready = true;
                        self->NavigateWhenReady();
                        return S_OK;
                      })
                      .get());
  if (FAILED(hr)) {
    StopWait(guard_wait);
    Unavailable("the page guard was refused (" + Hex(hr) + ")");
  }
}

bool WebView2Browser::State::NavigateWhenReady() {
  if (shut || unavailable || !view || !guard_ready || !pending_url) return true;
  const std::wstring url = *std::exchange(pending_url, std::nullopt);
  own_navigation_asked = true;
  own_navigation.reset();
  if (SUCCEEDED(view->Navigate(url.c_str()))) return true;
  own_navigation_asked = false;
  Unavailable("the browser refused the page's address");
  return false;
}

// Whether the navigation may go on. The page never reaches a file or another
// program; the launcher's own navigation refused is the page lost, since
// nothing but the load time-out would end the wait for it.
bool WebView2Browser::State::OnNavigationStarting(UINT64 id, const std::wstring& uri,
                                                  bool redirected) {
  if (!redirected && own_navigation_asked) {
    own_navigation_asked = false;
    own_navigation = id;
  }
  const bool own = own_navigation == id;
  const bool allowed =
      AllowedAddress(uri) || (own && !redirected && own_file_allowed && IsFileAddress(Narrow(uri)));
  if (!allowed) {
    refused_navigations.insert(id);
    if (own) Unavailable("the browser was sent to an address it may not go to");
    return false;
  }
  OnDocumentStarting(id, uri, redirected);
  return true;
}

// A new main navigation starts the document afresh; a redirect keeps the
// navigation but moves it to the new address, so that the 3xx's own response
// (and a late answer for it) is not taken for the document.
void WebView2Browser::State::OnDocumentStarting(UINT64 id, const std::wstring& uri,
                                                bool redirected) {
  if (!redirected) {
    document.navigation = id;
    download_refused = false;
  }
  document.uri = WithoutFragment(uri);
  ++document.generation;
  document.response_taken = false;
  document.content_pending = false;
  document.text_owed = false;
  document.bytes.reset();
}

void WebView2Browser::State::OnDocumentResponse(
    const std::shared_ptr<State>& self, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  Com<ICoreWebView2WebResourceResponseView> response;
  if (FAILED(args->get_Request(request.out())) || !request ||
      FAILED(args->get_Response(response.out())) || !response) {
    return;
  }
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  int status = 0;
  response->get_StatusCode(&status);
  if (document.response_taken || IsRedirect(status) ||
      WithoutFragment(TakeComString(raw)) != document.uri) {
    return;
  }
  document.response_taken = true;
  document.content_pending = true;
  const unsigned generation = document.generation;
  const HRESULT hr = response->GetContent(
      MakeHandler<ICoreWebView2WebResourceResponseViewGetContentCompletedHandler>(
          IID_ICoreWebView2WebResourceResponseViewGetContentCompletedHandler,
          [self, generation](HRESULT error, IStream* stream) {
            // An answer for a document since left or redirected is no one's.
            if (self->shut || generation != self->document.generation) return S_OK;
            self->document.content_pending = false;
            if (SUCCEEDED(error) && stream != nullptr) {
              const auto bytes = ReadStream(stream);
              self->document.bytes = std::string(bytes.begin(), bytes.end());
              // Late for its completion: the page may still close with them.
              if (std::exchange(self->document.text_owed, false)) {
                self->Complete(self->document.bytes);
              }
            }
            return S_OK;
          })
          .get());
  if (FAILED(hr)) document.content_pending = false;  // no bytes will come
}

// The completion goes out at once, with the document's bytes if they are in:
// the display time-out runs from it. WebView2 does not promise the response,
// or its content, before NavigationCompleted; bytes that come later follow as
// one more completion (OnDocumentResponse).
void WebView2Browser::State::OnDocumentCompleted(UINT64 id) {
  // A navigation other than the current one (overtaken, cancelled): its
  // completion counts, without a text.
  if (id != document.navigation) {
    Complete(std::nullopt);
    return;
  }
  document.text_owed = !document.bytes.has_value();
  Complete(document.bytes);
}

// What the page may not do, as WebView2's switches and events say it.
// MissingLockDown has made sure of the interfaces that are not optional here.
bool WebView2Browser::State::Configure(const std::shared_ptr<State>& self) {
  // A refused call would leave its door open without a word: the first one
  // refused is a lock-down missing, which shows no page, as a runtime without
  // its interface.
  std::string refused;
  const auto need = [&refused](const char* call, HRESULT hr) {
    if (FAILED(hr) && refused.empty()) refused = std::string(call) + " (" + Hex(hr) + ")";
  };
  // Files dragged from the desktop onto the page are refused: the page would
  // read them, and a drop navigates to the file.
  if (auto controller4 = controller.As<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
    need("put_AllowExternalDrop", controller4->put_AllowExternalDrop(FALSE));
  }
  Com<ICoreWebView2Settings> settings;
  need("get_Settings", view->get_Settings(settings.out()));
  if (settings) {
    // Script dialogs are answered below, unseen.
    need("put_AreDefaultScriptDialogsEnabled", settings->put_AreDefaultScriptDialogsEnabled(FALSE));
    need("put_AreDefaultContextMenusEnabled", settings->put_AreDefaultContextMenusEnabled(FALSE));
    need("put_AreDevToolsEnabled", settings->put_AreDevToolsEnabled(FALSE));
    need("put_IsStatusBarEnabled", settings->put_IsStatusBarEnabled(FALSE));
    need("put_IsZoomControlEnabled", settings->put_IsZoomControlEnabled(FALSE));
    need("put_AreHostObjectsAllowed", settings->put_AreHostObjectsAllowed(FALSE));
    need("put_IsWebMessageEnabled", settings->put_IsWebMessageEnabled(FALSE));
    if (auto s3 = settings.As<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      // Ctrl+P, F5, F12 and the rest.
      need("put_AreBrowserAcceleratorKeysEnabled", s3->put_AreBrowserAcceleratorKeysEnabled(FALSE));
    }
    if (auto s4 = settings.As<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      need("put_IsPasswordAutosaveEnabled", s4->put_IsPasswordAutosaveEnabled(FALSE));
      need("put_IsGeneralAutofillEnabled", s4->put_IsGeneralAutofillEnabled(FALSE));
    }
    if (auto s5 = settings.As<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
      need("put_IsPinchZoomEnabled", s5->put_IsPinchZoomEnabled(FALSE));
    }
    if (auto s6 = settings.As<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
      need("put_IsSwipeNavigationEnabled", s6->put_IsSwipeNavigationEnabled(FALSE));
    }
    // A PDF's toolbar without Print and Save (its "..." menu and full screen
    // too); the setting takes effect from the next navigation, the first.
    if (auto s7 = settings.As<ICoreWebView2Settings7>(IID_ICoreWebView2Settings7)) {
      need("put_HiddenPdfToolbarItems",
           s7->put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS(
               COREWEBVIEW2_PDF_TOOLBAR_ITEMS_PRINT | COREWEBVIEW2_PDF_TOOLBAR_ITEMS_SAVE |
               COREWEBVIEW2_PDF_TOOLBAR_ITEMS_SAVE_AS | COREWEBVIEW2_PDF_TOOLBAR_ITEMS_FULL_SCREEN |
               COREWEBVIEW2_PDF_TOOLBAR_ITEMS_MORE_SETTINGS)));
    }
  }
  view->get_BrowserProcessId(&browser_pid);

  EventRegistrationToken token;
  HRESULT added = view->add_NavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR raw = nullptr;
            args->get_Uri(&raw);
            const std::wstring uri = TakeComString(raw);
            UINT64 id = 0;
            args->get_NavigationId(&id);
            BOOL redirected = FALSE;
            args->get_IsRedirected(&redirected);
            if (!self->OnNavigationStarting(id, uri, redirected != FALSE)) args->put_Cancel(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  need("add_NavigationStarting", added);
  added = view->add_FrameNavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR raw = nullptr;
            args->get_Uri(&raw);
            if (!AllowedAddress(TakeComString(raw))) args->put_Cancel(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  need("add_FrameNavigationStarting", added);
  added = view->add_NavigationCompleted(
      MakeHandler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [self](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            UINT64 id = 0;
            args->get_NavigationId(&id);
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            // A load that ended because we refused it is no completion.
            if (self->refused_navigations.erase(id) != 0) return S_OK;
            // A link to a refused download leaves the page shown as it was.
            // Before the first completion a failed load is the page's end
            // like any other, or nothing would end the wait but the load
            // time-out.
            const bool download = std::exchange(self->download_refused, false);
            if (!success && download && self->completed_once) return S_OK;
            if (success) g_page_shown = true;
            self->OnDocumentCompleted(id);
            return S_OK;
          })
          .get(),
      &token);
  need("add_NavigationCompleted", added);
  if (auto view2 = view.As<ICoreWebView2_2>(IID_ICoreWebView2_2)) {
    added = view2->add_WebResourceResponseReceived(
        MakeHandler<ICoreWebView2WebResourceResponseReceivedEventHandler>(
            IID_ICoreWebView2WebResourceResponseReceivedEventHandler,
            [self](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
              self->OnDocumentResponse(self, args);
              return S_OK;
            })
            .get(),
        &token);
    need("add_WebResourceResponseReceived", added);
  }
  added = view->add_NewWindowRequested(
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // and no window given: none opens
            return S_OK;
          })
          .get(),
      &token);
  need("add_NewWindowRequested", added);
  added = view->add_ScriptDialogOpening(
      MakeHandler<ICoreWebView2ScriptDialogOpeningEventHandler>(
          IID_ICoreWebView2ScriptDialogOpeningEventHandler,
          [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
            // Nobody to ask: alert returns, confirm answers false, prompt
            // null, and the page may always be left.
            COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
            args->get_Kind(&kind);
            if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) args->Accept();
            return S_OK;
          })
          .get(),
      &token);
  need("add_ScriptDialogOpening", added);
  // Every kind, those this SDK does not name and those a later runtime asks
  // for too (screen capture where the runtime asks here).
  added = view->add_PermissionRequested(
      MakeHandler<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);
  need("add_PermissionRequested", added);
  // getDisplayMedia: cancelled before its picker shows (runtime 131 and
  // later; an older one has no such picker event, and the permission above
  // is denied).
  if (auto view27 = view.As<ICoreWebView2_27>(IID_ICoreWebView2_27)) {
    added = view27->add_ScreenCaptureStarting(
        MakeHandler<ICoreWebView2ScreenCaptureStartingEventHandler>(
            IID_ICoreWebView2ScreenCaptureStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2ScreenCaptureStartingEventArgs* args) {
              args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    need("add_ScreenCaptureStarting", added);
  }
  added = view->add_ProcessFailed(
      MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              // After a completion the display time-out ends the advertisement.
              self->Unavailable("the browser's process ended before the page loaded");
            }
            return S_OK;
          })
          .get(),
      &token);
  need("add_ProcessFailed", added);
  if (auto view4 = view.As<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    added = view4->add_DownloadStarting(
        MakeHandler<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [self](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              args->put_Cancel(TRUE);  // before a file is named or made
              args->put_Handled(TRUE);
              self->download_refused = true;
              return S_OK;
            })
            .get(),
        &token);
    need("add_DownloadStarting", added);
  }
  if (auto view5 = view.As<ICoreWebView2_5>(IID_ICoreWebView2_5)) {
    added = view5->add_ClientCertificateRequested(
        MakeHandler<ICoreWebView2ClientCertificateRequestedEventHandler>(
            IID_ICoreWebView2ClientCertificateRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ClientCertificateRequestedEventArgs* args) {
              args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    need("add_ClientCertificateRequested", added);
  }
  if (auto view10 = view.As<ICoreWebView2_10>(IID_ICoreWebView2_10)) {
    added = view10->add_BasicAuthenticationRequested(
        MakeHandler<ICoreWebView2BasicAuthenticationRequestedEventHandler>(
            IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
              args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    need("add_BasicAuthenticationRequested", added);
  }
  if (auto view14 = view.As<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
    added = view14->add_ServerCertificateErrorDetected(
        MakeHandler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
            IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
              args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
              return S_OK;
            })
            .get(),
        &token);
    need("add_ServerCertificateErrorDetected", added);
  }
  if (auto view18 = view.As<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    added = view18->add_LaunchingExternalUriScheme(
        MakeHandler<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
            [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              args->put_Cancel(TRUE);  // no other program is started
              return S_OK;
            })
            .get(),
        &token);
    need("add_LaunchingExternalUriScheme", added);
  }
  // Fullscreen requests change nothing: the window keeps its frame, size and place.
  if (!refused.empty()) {
    Unavailable("the browser refused a call of the lock-down: " + refused);
    return false;
  }
  AddPageGuard(self);
  return true;
}

// The environment is there: the controller next, InPrivate where the runtime
// has the controller options (Environment10, runtime 101 and later), so that
// the page's cookies, storage and cache stay in memory and the profile folder
// does not grow from run to run. An older runtime gets a plain controller on
// the same folder.
void WebView2Browser::State::OnEnvironment(const std::shared_ptr<State>& self,
                                           ICoreWebView2Environment* made) {
  environment = Com<ICoreWebView2Environment>::Share(made);
  // Raised once every process of the runtime has ended: nothing is left to
  // wait for or to end.
  if (auto environment5 =
          environment.As<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
    EventRegistrationToken token;
    const HRESULT added = environment5->add_BrowserProcessExited(
        MakeHandler<ICoreWebView2BrowserProcessExitedEventHandler>(
            IID_ICoreWebView2BrowserProcessExitedEventHandler,
            [self](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
              self->browser_exited = true;
              if (self->browser_process != nullptr) {
                CloseHandle(std::exchange(self->browser_process, nullptr));
              }
              self->Unavailable("the browser's processes ended before the page loaded");
              return S_OK;
            })
            .get(),
        &token);
    if (SUCCEEDED(added)) exited_token = token;
  }
  const auto controller_made =
      MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [self](HRESULT result, ICoreWebView2Controller* made) {
            if (self->shut) return S_OK;
            if (FAILED(result) || made == nullptr) {
              self->Unavailable("no WebView2 controller (" + Hex(result) + ")");
              return S_OK;
            }
            self->OnController(self, made);
            return S_OK;
          });
  HRESULT asked = S_OK;
  bool in_private = false;
  if (auto environment10 =
          environment.As<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10)) {
    Com<ICoreWebView2ControllerOptions> options;
    if (SUCCEEDED(environment10->CreateCoreWebView2ControllerOptions(options.out())) && options &&
        SUCCEEDED(options->put_IsInPrivateModeEnabled(TRUE))) {
      in_private = true;
      asked = environment10->CreateCoreWebView2ControllerWithOptions(parent, options.get(),
                                                                     controller_made.get());
    }
  }
  if (!in_private) asked = environment->CreateCoreWebView2Controller(parent, controller_made.get());
  if (FAILED(asked)) Unavailable("no WebView2 controller (" + Hex(asked) + ")");
}

void WebView2Browser::State::OnController(const std::shared_ptr<State>& self,
                                          ICoreWebView2Controller* made) {
  const std::uint64_t came = Now();
  controller = Com<ICoreWebView2Controller>::Share(made);
  if (FAILED(controller->get_CoreWebView2(view.out())) || !view) {
    Unavailable("no WebView2 view");
    return;
  }
  if (const std::string missing = MissingLockDown(controller, view); !missing.empty()) {
    Unavailable("the WebView2 runtime is too old to lock the page down (no " + missing + ")");
    return;
  }
  if (!Configure(self)) return;
  if (browser_pid == 0) view->get_BrowserProcessId(&browser_pid);
  if (!browser_exited) browser_process = OpenOwnBrowserProcess(browser_pid, came);
  ApplyBounds();
  controller->put_IsVisible(TRUE);
  FocusIfShown();
  NavigateWhenReady();
}

std::wstring WebView2Browser::ProfileFolder(const std::wstring& game_folder) {
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    CoTaskMemFree(local);
    return {};
  }
  const std::wstring base = TakeComString(local);
  if (base.empty()) return {};
  // Named by the game's folder as Windows compares paths (case aside), so
  // that each game keeps its own and two games' launchers never share a
  // browser: FNV-1a, 64 bits.
  // The folder as the file system names it (FinalFolderPath), as the lock
  // does: a short (8.3) and a long name, or a link, are one game, one folder.
  std::wstring key = fs::path(FinalFolderPath(game_folder)).lexically_normal().wstring();
  while (key.size() > 1 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
  if (!key.empty()) CharUpperBuffW(key.data(), DWORD(key.size()));
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const wchar_t c : key) {
    hash = (hash ^ std::uint64_t(c)) * 0x100000001b3ull;
  }
  wchar_t name[17];
  std::swprintf(name, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return (fs::path(base) / L"Quenwick" / L"WebView2" / name).wstring();
}

std::unique_ptr<WebView2Browser> WebView2Browser::Start(HWND parent, const std::wstring& loader_path,
                                                        Events events, std::string& why) {
  // Only the file beside the exe, and what it needs from its own folder and
  // the system's: never the search path.
  HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) {
    why = "cannot load " + Narrow(loader_path) + ": " + SystemMessage(GetLastError());
    return nullptr;
  }
  const auto create =
      LibraryFunction<CreateEnvironmentFn>(loader, "CreateCoreWebView2EnvironmentWithOptions");
  if (create == nullptr) {
    why = Narrow(loader_path) + " is not the WebView2 loader";
    FreeLibrary(loader);
    return nullptr;
  }
  // Never the game's folder, which is where the runtime would put it (the
  // exe's name + ".WebView2") if we named none.
  const std::wstring profile = ProfileFolder(fs::path(loader_path).parent_path().wstring());
  if (profile.empty()) {
    why = "no local application data folder for the browser's profile";
    FreeLibrary(loader);
    return nullptr;
  }

  auto state = std::make_shared<State>();
  state->parent = parent;
  state->events = std::move(events);
  state->loader = loader;
  // The runtime makes the folder too; made here first so that a missing
  // Quenwick folder above it can never be the reason it fails.
  std::error_code error;
  fs::create_directories(profile, error);

  auto browser = std::unique_ptr<WebView2Browser>(new WebView2Browser());
  browser->state_ = state;
  const Com<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions());
  const HRESULT hr =
      create(nullptr, profile.c_str(), options.get(),
             MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                 [state](HRESULT result, ICoreWebView2Environment* environment) {
                   if (state->shut) return S_OK;
                   if (FAILED(result) || environment == nullptr) {
                     state->Unavailable("no WebView2 environment (" + Hex(result) + ")");
                     return S_OK;
                   }
                   state->OnEnvironment(state, environment);
                   return S_OK;
                 })
                 .get());
  if (FAILED(hr)) {
    why = "no WebView2 runtime (" + Hex(hr) + ")";
    browser->Shutdown();
    return nullptr;
  }
  return browser;
}

WebView2Browser::~WebView2Browser() { Shutdown(); }

bool WebView2Browser::Navigate(const std::wstring& url, bool local_file) {
  if (state_->shut) return false;
  // Before the view and its page guard are ready, as soon as they are.
  state_->pending_url = url;
  state_->own_file_allowed = local_file;
  return state_->NavigateWhenReady();
}

void WebView2Browser::SetFillsParent(bool fills) {
  if (state_->shut) return;
  state_->fills = fills;
  state_->ApplyBounds();
  state_->FocusIfShown();
}

void WebView2Browser::ParentResized() {
  if (!state_->shut && state_->fills) state_->ApplyBounds();
}

void WebView2Browser::ParentMoved() {
  if (!state_->shut && state_->controller) state_->controller->NotifyParentWindowPositionChanged();
}

void WebView2Browser::ParentFocused() {
  if (!state_->shut) state_->FocusIfShown();
}

void WebView2Browser::Shutdown() noexcept {
  State& s = *state_;
  if (s.shut) return;
  s.shut = true;
  if (s.controller) s.controller->Close();
  // Closed and released, the runtime ends the browser's processes by itself
  // and raises BrowserProcessExited once they are all gone, from this
  // thread's message loop. Ours is waited for that long at most, with the
  // messages handled meanwhile: the browser's window was our child, and a
  // browser that needs an answer from this thread as it goes must have it,
  // or both would wait out the cap. It is ended if it hangs; the runtime's
  // other processes end when it is gone. Nothing is on disk to remove: the
  // profile folder stays for the next run, and InPrivate kept the page's
  // data in memory.
  s.view.Reset();
  s.controller.Reset();
  if (s.browser_process != nullptr) {
    const ULONGLONG deadline = GetTickCount64() + kBrowserEndWaitMs;
    bool quit = false;
    int quit_code = 0;
    while (!s.browser_exited && s.browser_process != nullptr) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      // Without BrowserProcessExited (a runtime before Environment5), the
      // browser's own end is the end of the wait.
      const DWORD count = s.exited_token ? 0 : 1;
      const DWORD woke = MsgWaitForMultipleObjectsEx(
          count, &s.browser_process, DWORD(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke != WAIT_OBJECT_0 + count) break;  // ended, time up, or failed
      // The clock too: a runtime that keeps a posted message waiting
      // would never let the queue run dry.
      MSG msg;
      while (!s.browser_exited && GetTickCount64() < deadline &&
             PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;  // for the loop that owns it, once this wait is over
          quit_code = int(msg.wParam);
          continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (quit) PostQuitMessage(quit_code);
  }
  if (s.exited_token) {
    if (auto environment5 =
            s.environment.As<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
      environment5->remove_BrowserProcessExited(*s.exited_token);
    }
  }
  s.environment.Reset();
  if (s.browser_process != nullptr) {
    if (WaitForSingleObject(s.browser_process, 0) == WAIT_TIMEOUT) {
      TerminateProcess(s.browser_process, 1);
      WaitForSingleObject(s.browser_process, kBrowserEndWaitMs);
    }
    CloseHandle(std::exchange(s.browser_process, nullptr));
  }
}

HANDLE WebView2Browser::DuplicateProcessHandle() const {
  if (state_->browser_process == nullptr) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), state_->browser_process, GetCurrentProcess(), &copy,
                       PROCESS_TERMINATE, FALSE, 0)) {
    return nullptr;
  }
  return copy;
}

DWORD WebView2Browser::BrowserProcessId() const {
  const State& s = *state_;
  return s.shut || s.browser_exited ? 0 : DWORD(s.browser_pid);
}

void WebView2Browser::RemoveEarlierTemporaryFolders() {
  if (!g_page_shown) return;
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD size = GetTempPathW(MAX_PATH + 1, buffer);
  if (size == 0 || size > MAX_PATH) return;
  const fs::path temporary(std::wstring(buffer, size));
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((temporary / kEarlierFolderPattern).c_str(), FindExInfoBasic,
                                   &found, FindExSearchLimitToDirectories, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    const fs::path folder = temporary / found.cFileName;
    // A running launcher of an earlier version holds its owner file open.
    std::error_code error;
    const fs::path owner = folder / kEarlierOwnerFile;
    if (fs::exists(owner, error) && !DeleteFileW(owner.c_str())) continue;
    // Anything in %TEMP% may have put a link inside, and a launcher started as
    // administrator must not delete what that link points at.
    RemoveTreeWithoutFollowingLinks(folder.wstring());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace quenwick::host
