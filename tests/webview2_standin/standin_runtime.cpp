// The stand-in WebView2 runtime: environment, controller, webview and
// settings, with a child "browser process" (standin-browser.exe) and page
// fetches over plain HTTP. Every callback and event reaches the host from the
// message loop of the thread that created the environment, never from inside
// the host's own call. What the host does and answers goes to the log.

#include <cinttypes>
#include <thread>

#include "tests/webview2_standin/standin_args.h"
#include "tests/webview2_standin/standin_fetch.h"

namespace standin {
namespace {

// Answers the WebView2 loader's entry points inside the host's process and plays a scripted page
// against the host's handlers. Creating an environment makes the profile folder and starts the
// browser process; a controller then adds a view window and a webview, whose navigations run from
// NavigationStarting through the fetch to NavigationCompleted, after which the scripted steps are
// queued. These objects share one Browser record that points back, without owning them, at the
// environment and the open webviews. Worker threads wait or fetch, then post their results to the
// dispatcher's thread, where the handlers run. The process is asked to end once the last open
// controller closes or the environment is released, and its exit is reported from OnExited.
constexpr wchar_t kBrowserVersion[] = L"131.0.2903.40";
constexpr wchar_t kViewClass[] = L"QuenwickWebView2StandinView";

class Environment;
class WebView;

bool StartHidden(const std::wstring& exe, std::wstring command, PROCESS_INFORMATION& info);
bool StartChildOf(HANDLE parent, const std::wstring& exe, std::wstring command,
                  PROCESS_INFORMATION& info);

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  const std::size_t n = wcslen(prefix);
  return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}

// Without a '#' find gives npos, and substr(0, npos) is the whole address, so it comes back
// unchanged.
std::wstring WithoutFragment(const std::wstring& uri) { return uri.substr(0, uri.find(L'#')); }

// A file: address read as the browser reads it: file:///C:/a%20b/x.html is
// C:\a b\x.html. A missing file is no answer, as a failed connection.
FetchResult ReadFileUri(const std::wstring& uri) {
  FetchResult result;
  // The caller has already matched the five characters of the scheme, so substr(5) stays in range.
  std::string path = Utf8(WithoutFragment(uri)).substr(5);  // after "file:"
  path = path.substr(0, path.find('?'));
  if (path.rfind("///", 0) == 0) {
    path = path.substr(3);
  } else if (path.rfind("//", 0) == 0) {
    path = "\\\\" + path.substr(2);  // a share: \\host\share
  }
  // Escapes are decoded after the query and fragment are cut, so %3F or %23 stays part of the file
  // name. Bytes are gathered first and widened once, so a character spelled as two escapes, such
  // as %C3%A9, is whole before it is converted.
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the string and be hexadecimal, otherwise the '%' is kept as it
    // stands: in "50%" it stays, while in "%41" at i = 0 the test 2 < 3 holds and the result is
    // 'A'.
    if (path[i] == '%' && i + 2 < path.size() &&
        isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      // stoi cannot throw here, because isxdigit has passed both characters. The loop's own ++i
      // steps over the '%', so adding 2 skips just the digits.
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i] == '/' ? '\\' : path[i];
    }
  }
  HANDLE file = CreateFileW(Wide(decoded).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    result.detail = "cannot open " + decoded;
    return result;
  }
  char buffer[4096];
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with zero bytes, so it is the got > 0 test that
  // normally ends the loop.
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    result.body.append(buffer, got);
  }
  CloseHandle(file);
  result.answered = true;
  // With this status Fetched treats the file like a page from the network: it is no redirect and
  // lies in the range that counts as success.
  result.status = 200;
  result.reason = "OK";
  result.detail = "file " + decoded;
  return result;
}

// scheme://authority of an http(s) address, or "".
std::wstring Origin(const std::wstring& uri) {
  const std::size_t scheme_end = uri.find(L"://");
  // Addresses such as about:blank or data: have no "://" and give an empty origin.
  if (scheme_end == std::wstring::npos) return {};
  const std::size_t path = uri.find_first_of(L"/?#", scheme_end + 3);
  return uri.substr(0, path);
}

// Gives the word the log shows for a status. Statuses without a case of their own are logged as
// "other", among them REDIRECT_FAILED, with which Redirect ends a chain that is too long.
const char* WebErrorName(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN:
      return "unknown";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "cannot-connect";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "host-name-not-resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "timeout";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "connection-aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "connection-reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
      return "operation-canceled";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return "certificate-is-invalid";
    default:
      return "other";
  }
}

const char* PermissionName(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return "geolocation";
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return "camera";
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return "notifications";
    default:
      return "other";
  }
}

// A value outside the three known states is logged as "invalid", and the permission step then
// reports neither a prompt nor a grant for it.
const char* PermissionStateName(COREWEBVIEW2_PERMISSION_STATE state) {
  switch (state) {
    case COREWEBVIEW2_PERMISSION_STATE_DEFAULT:
      return "default";
    case COREWEBVIEW2_PERMISSION_STATE_ALLOW:
      return "allow";
    case COREWEBVIEW2_PERMISSION_STATE_DENY:
      return "deny";
    default:
      return "invalid";
  }
}

// Returns from the method that uses it, so it fits only methods that return an HRESULT and have a
// dispatcher_ member. The argument must be a string literal, as it is joined to the text at
// compile time, and the do/while makes the macro one statement under an if.
#define STANDIN_ON_THREAD(what)     \
  do {                              \
    if (!dispatcher_->OnThread()) { \
      Log("WRONG THREAD " what);    \
      return RPC_E_WRONG_THREAD;    \
    }                               \
  } while (false)

// --- the browser process ----------------------------------------------------

// What an environment shares with the thread that waits for its browser
// process. Touched on the dispatcher's thread only.
struct Browser {
  Dispatcher* dispatcher = nullptr;
  // Owned by this record and closed in OnExited. The waiting thread works on a duplicate, so
  // closing this one never pulls a handle from under its wait.
  HANDLE process = nullptr;
  // Left in place after the exit, so get_BrowserProcessId and the exit event can still name the
  // process.
  DWORD pid = 0;
  // A named, manual-reset event: once RequestEnd has set it, it stays set, so the process sees the
  // request even if it looks late.
  HANDLE close_event = nullptr;
  HANDLE hang_event = nullptr;
  // Marks the coming exit as expected: OnExited then raises no ProcessFailed on the webviews.
  bool end_requested = false;
  bool crashed = false;  // the stand-in ended it on purpose (`crash`)
  bool exited = false;
  // A plain pointer, set by the Environment's constructor and cleared by its destructor. A counted
  // reference here would keep the environment alive through its own browser record.
  Environment* environment = nullptr;  // while the host holds it
  // Plain pointers too. A webview enters itself in its constructor and leaves through Forget, at
  // Close or at the latest in its destructor.
  std::vector<WebView*> webviews;      // open ones
  HANDLE helper = nullptr;             // helper_linger_ms: the runtime's helper process

  // Both the last controller's close and the environment's release come here, so the first reason
  // wins and later calls do nothing. After the exit the event's handle is closed, which is why
  // exited is tested as well.
  void RequestEnd(const char* why) {
    if (end_requested || exited) return;
    end_requested = true;
    Logf("browser process asked to end (%s)", why);
    SetEvent(close_event);
  }
  void Crash();
  void OnExited(DWORD code);
};

// --- settings ---------------------------------------------------------------

class Settings final : public Object<StubICoreWebView2Settings7> {
 public:
  // `interfaces` is how many links of the Settings chain QueryInterface will answer. Each of the
  // fourteen switches gets its starting value here, so a later lookup by name finds an entry.
  Settings(Dispatcher* dispatcher, int interfaces)
      : dispatcher_(dispatcher), interfaces_(interfaces) {
    for (const char* name :
         {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
          "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
          "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
          "AreBrowserAcceleratorKeysEnabled", "IsGeneralAutofillEnabled", "IsPinchZoomEnabled",
          "IsSwipeNavigationEnabled"}) {
      bools_[name] = TRUE;
    }
    bools_["IsPasswordAutosaveEnabled"] = FALSE;
  }
  // Used by the page itself, without the thread check and the log line of the host's getters. at()
  // throws for a name the constructor did not enter, so the spelling must match exactly.
  BOOL Get(const char* name) const { return bools_.at(name); }

// The method's name, turned into a string, is the key in bools_. A switch added here needs the
// same name in the constructor, or GetBool would quietly create it as FALSE.
#define STANDIN_SETTING(Name)                                                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return GetBool(#Name, value); } \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return PutBool(#Name, value); }
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
  STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
  STANDIN_SETTING(IsPasswordAutosaveEnabled)
  STANDIN_SETTING(IsGeneralAutofillEnabled)
  STANDIN_SETTING(IsPinchZoomEnabled)
  STANDIN_SETTING(IsSwipeNavigationEnabled)
#undef STANDIN_SETTING

  HRESULT STDMETHODCALLTYPE
  get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS* value) override {
    STANDIN_ON_THREAD("settings get_HiddenPdfToolbarItems");
    if (!value) return E_POINTER;
    *value = hidden_pdf_items_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS value) override {
    STANDIN_ON_THREAD("settings put_HiddenPdfToolbarItems");
    // Asked before the value is stored, so a refused call leaves the old value in force.
    if (Refuses("put_HiddenPdfToolbarItems")) return E_FAIL;
    hidden_pdf_items_ = value;
    Logf("settings HiddenPdfToolbarItems=0x%x", static_cast<unsigned>(value));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    STANDIN_ON_THREAD("settings get_UserAgent");
    Logf("settings get UserAgent=%s", Utf8(user_agent_).c_str());
    return OutString(user_agent_, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    STANDIN_ON_THREAD("settings put_UserAgent");
    if (!value) return E_INVALIDARG;
    user_agent_ = value;
    Logf("settings UserAgent=%s", Utf8(user_agent_).c_str());
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override {
    // One object with the chain up to Settings7, or as far as the script's
    // older runtime goes (settings_interfaces).
    const IID* chain[] = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2,
                          &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                          &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                          &IID_ICoreWebView2Settings7};
    // The count starts at the base interface: with 3, Settings, Settings2 and Settings3 are
    // answered and Settings4 is not. The second test keeps a larger number from the script inside
    // the array.
    for (int i = 0; i < interfaces_ && i < 7; ++i) {
      if (iid == *chain[i]) return true;
    }
    return false;
  }

 private:
  HRESULT GetBool(const char* name, BOOL* value) {
    STANDIN_ON_THREAD("settings get");
    if (!value) return E_POINTER;
    *value = bools_[name];
    Logf("settings get %s=%d", name, *value ? 1 : 0);
    return S_OK;
  }
  // Refusals go by the method's name, so IsScriptEnabled is looked up as put_IsScriptEnabled. Any
  // value other than zero is stored as TRUE.
  HRESULT PutBool(const char* name, BOOL value) {
    STANDIN_ON_THREAD("settings put");
    if (Refuses(("put_" + std::string(name)).c_str())) return E_FAIL;
    bools_[name] = value ? TRUE : FALSE;
    Logf("settings %s=%d", name, value ? 1 : 0);
    return S_OK;
  }

  Dispatcher* dispatcher_;
  int interfaces_;
  std::map<std::string, BOOL> bools_;
  COREWEBVIEW2_PDF_TOOLBAR_ITEMS hidden_pdf_items_ = COREWEBVIEW2_PDF_TOOLBAR_ITEMS_NONE;
  // What the host reads until it puts its own. The page fetches do not carry it, as HttpGet is
  // handed nothing but the address.
  std::wstring user_agent_ =
      L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      L"Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0";
};

// --- the webview ------------------------------------------------------------

class WebView final : public Object<StubICoreWebView2_27> {
 public:
  // The settings are built from script_, not from the parameter, which has been moved from by
  // then. This relies on script_ being declared before settings_, since members are initialised in
  // the order of their declaration.
  WebView(Dispatcher* dispatcher, std::shared_ptr<Browser> browser, Script script)
      : dispatcher_(dispatcher),
        browser_(std::move(browser)),
        script_(std::move(script)),
        settings_(Make<Settings>(dispatcher, script_.settings_interfaces)) {
    // Lets Crash and OnExited reach this webview. The entry holds no reference, so Forget has to
    // run before the object is gone.
    browser_->webviews.push_back(this);
  }
  // Covers a webview that goes without Close; after a Close the entry is already gone and the call
  // finds nothing.
  ~WebView() override { Forget(); }

  void SetView(HWND view) { view_ = view; }
  // The controller's AllowExternalDrop, which the page's drops obey.
  void SetDropSwitch(const BOOL* allowed) { controller_drop_ = allowed; }
  const std::wstring& display_text() const { return display_text_; }

  // The controller's Close: no events from now on, and the handlers go.
  void Close() {
    if (closed_) return;
    // Tasks already queued hold a reference and may run long after this point. They test this flag
    // through Gone, and that keeps them from raising events on a closed webview.
    closed_ = true;
    // The controller destroys the window right after this call, so Show must not invalidate it any
    // more.
    view_ = nullptr;
    Forget();
    nav_starting_.Clear();
    frame_nav_starting_.Clear();
    nav_completed_.Clear();
    new_window_.Clear();
    script_dialog_.Clear();
    permission_.Clear();
    process_failed_.Clear();
    fullscreen_.Clear();
    response_received_.Clear();
    download_starting_.Clear();
    client_certificate_.Clear();
    basic_auth_.Clear();
    server_certificate_.Clear();
    external_uri_.Clear();
    screen_capture_.Clear();
  }

  // crashed_ goes up before the event, so whatever the host does inside its handler already meets
  // a dead page, and queued navigations and steps end at their Gone test. The caller holds a
  // reference, because the handler may release the webview.
  void RaiseProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (closed_) return;
    crashed_ = true;
    auto args = Make<ProcessFailedArgs>();
    args->kind = kind;
    Logf("ProcessFailed %s", kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                 ? "browser-process-exited"
                                 : "other");
    process_failed_.Raise(Self(), args.get());
  }

  // --- ICoreWebView2 ---
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    STANDIN_ON_THREAD("get_Settings");
    if (!settings) return E_POINTER;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    *settings = settings_.get();
    // The caller gets a reference of its own, as COM asks of an out pointer, and has to release
    // it.
    settings_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    STANDIN_ON_THREAD("get_Source");
    // source_ is empty until the first Navigate is accepted. It then follows each redirect, so
    // this is the address the page has reached and not always the one asked for.
    return OutString(source_.empty() ? L"about:blank" : source_, uri);
  }
  // Checks the call and queues the navigation. S_OK says only that it was accepted; its outcome
  // comes later through NavigationStarting and NavigationCompleted. A script still pending is
  // logged but does not hold the navigation back.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_ON_THREAD("Navigate");
    Logf("Navigate %s", Utf8(uri).c_str());
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!uri || !*uri) return E_INVALIDARG;
    // The documentation: a script is in place for navigations only once its
    // AddScriptToExecuteOnDocumentCreated has completed.
    if (scripts_pending_ > 0) Logf("NAVIGATE BEFORE SCRIPT READY (%d pending)", scripts_pending_);
    // Fails before source_ changes and before an id is given, so the page stays where it was and
    // no event follows.
    if (script_.navigate_fails) {
      Log("page: E_FAIL for the address (script)");
      return E_FAIL;
    }
    // Set at once, ahead of NavigationStarting, and not put back if the host then cancels.
    source_ = uri;
    StartNavigation(uri, FALSE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    STANDIN_ON_THREAD("AddScriptToExecuteOnDocumentCreated");
    if (!javaScript) return E_INVALIDARG;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    scripts_.emplace_back(javaScript);
    // The id is the script's position counted from 1: the first one added is "1", the second "2".
    // The text is stored but not run by this class.
    const std::wstring id = std::to_wstring(scripts_.size());
    // Line breaks become spaces, so a script of many lines still takes one line in the log.
    std::string flat = Utf8(javaScript);
    for (char& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    Logf("AddScriptToExecuteOnDocumentCreated id=%s %s", Utf8(id).c_str(), flat.c_str());
    AddScriptCompletes(handler, id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    STANDIN_ON_THREAD("get_BrowserProcessId");
    if (!value) return E_POINTER;
    *value = browser_->pid;
    Logf("get_BrowserProcessId %lu", static_cast<unsigned long>(browser_->pid));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
    STANDIN_ON_THREAD("get_ContainsFullScreenElement");
    if (!value) return E_POINTER;
    *value = fullscreen_element_;
    Logf("get_ContainsFullScreenElement %d", fullscreen_element_ ? 1 : 0);
    return S_OK;
  }

// add_ tests the closed state first, then the scripted refusal, and logs only a handler that was
// really added. remove_ has no closed test, so a host that tidies up its tokens after Close still
// reaches the list. The stringised name is also what a refusal is matched by, such as
// add_ProcessFailed.
#define STANDIN_EVENT(Name, list, Handler)                                                         \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    STANDIN_ON_THREAD("add_" #Name);                                                               \
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);                                   \
    if (Refuses("add_" #Name)) return E_FAIL;                                                      \
    const HRESULT hr = list.Add(handler, token);                                                   \
    if (SUCCEEDED(hr)) Log("add_" #Name);                                                          \
    return hr;                                                                                     \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    STANDIN_ON_THREAD("remove_" #Name);                                                            \
    Log("remove_" #Name);                                                                          \
    return list.Remove(token);                                                                     \
  }
  STANDIN_EVENT(NavigationStarting, nav_starting_, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(FrameNavigationStarting, frame_nav_starting_,
                ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(NavigationCompleted, nav_completed_, ICoreWebView2NavigationCompletedEventHandler)
  STANDIN_EVENT(NewWindowRequested, new_window_, ICoreWebView2NewWindowRequestedEventHandler)
  STANDIN_EVENT(ScriptDialogOpening, script_dialog_, ICoreWebView2ScriptDialogOpeningEventHandler)
  STANDIN_EVENT(PermissionRequested, permission_, ICoreWebView2PermissionRequestedEventHandler)
  STANDIN_EVENT(ProcessFailed, process_failed_, ICoreWebView2ProcessFailedEventHandler)
  STANDIN_EVENT(ContainsFullScreenElementChanged, fullscreen_,
                ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  STANDIN_EVENT(WebResourceResponseReceived, response_received_,
                ICoreWebView2WebResourceResponseReceivedEventHandler)
  STANDIN_EVENT(DownloadStarting, download_starting_, ICoreWebView2DownloadStartingEventHandler)
  STANDIN_EVENT(ClientCertificateRequested, client_certificate_,
                ICoreWebView2ClientCertificateRequestedEventHandler)
  STANDIN_EVENT(BasicAuthenticationRequested, basic_auth_,
                ICoreWebView2BasicAuthenticationRequestedEventHandler)
  STANDIN_EVENT(ServerCertificateErrorDetected, server_certificate_,
                ICoreWebView2ServerCertificateErrorDetectedEventHandler)
  STANDIN_EVENT(LaunchingExternalUriScheme, external_uri_,
                ICoreWebView2LaunchingExternalUriSchemeEventHandler)
  STANDIN_EVENT(ScreenCaptureStarting, screen_capture_,
                ICoreWebView2ScreenCaptureStartingEventHandler)
#undef STANDIN_EVENT

 protected:
  bool Answers(REFIID iid) const override {
    // One object with the whole chain up to ICoreWebView2_27, as the runtime,
    // or as far as the script's older runtime goes (webview_interfaces);
    // what it leaves out answers E_NOTIMPL (and is logged).
    const IID* chain[] = {
        &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
        &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
        &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
        &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
        &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
        &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, &IID_ICoreWebView2_23, &IID_ICoreWebView2_24,
        &IID_ICoreWebView2_25, &IID_ICoreWebView2_26, &IID_ICoreWebView2_27};
    // Entry i stands for interface number i + 1, so a script value of 26 answers up to
    // ICoreWebView2_26 and not 27. ScreenCapture reads the same number to decide whether its event
    // exists.
    for (int i = 0; i < script_.webview_interfaces && i < 27; ++i) {
      if (iid == *chain[i]) return true;
    }
    return false;
  }

 private:
  ICoreWebView2* Self() { return this; }
  // A counted reference for queued tasks: the webview lives until the task has run, even if the
  // host lets go of it meanwhile.
  Ref<WebView> Keep() { return Ref<WebView>(this); }
  // Has to be asked at the start of a queued task and again after raising an event, since the host
  // may call Close from inside its handler.
  bool Gone() const { return closed_ || crashed_; }

  // Removes at most one entry and does nothing on a second call. It changes the list that Crash
  // and OnExited walk, which is why both walk a copy.
  void Forget() {
    auto& list = browser_->webviews;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == this) {
        list.erase(it);
        break;
      }
    }
  }

  // The text is drawn later by ViewProc, when the invalidated window gets its WM_PAINT. Without a
  // window only the text is kept.
  void Show(const std::wstring& text) {
    display_text_ = text;
    if (view_) InvalidateRect(view_, nullptr, TRUE);
  }

  // --- injected scripts: in place once their completion comes (script: add_script) ---
  void AddScriptCompletes(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler,
                          const std::wstring& id) {
    // Counted before the script's "never" is looked at, so in that case the count stays up and
    // each later Navigate is logged as too early.
    ++scripts_pending_;
    if (script_.add_script == "never") {
      Log("page: the script's completion never comes");
      return;
    }
    // Holds the host's handler until the completion runs, maybe after a delay. The handler may be
    // null, which is tested before each Invoke.
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
    const bool fail = script_.add_script == "fail";
    auto complete = [self = Keep(), keep, id, fail] {
      // On a closed or crashed webview the handler is dropped without a call.
      if (self->Gone()) return;
      // Lowered before the handler is called, because a host may well call Navigate from inside it
      // and must then find its script in place. A failed completion lowers it too.
      --self->scripts_pending_;
      if (fail) {
        Log("AddScriptToExecuteOnDocumentCreated failed (script)");
        if (keep) keep->Invoke(E_FAIL, nullptr);
        return;
      }
      Logf("AddScriptToExecuteOnDocumentCreated completed id=%s", Utf8(id).c_str());
      if (keep) keep->Invoke(S_OK, id.c_str());
    };
    if (script_.add_script_delay_ms > 0) {
      dispatcher_->PostAfter(static_cast<unsigned>(script_.add_script_delay_ms), complete);
    } else {
      dispatcher_->Post(complete);
    }
  }

  // --- navigations ---
  void StartNavigation(const std::wstring& uri, BOOL user_initiated) {
    // The newest id becomes the page's own, which makes an older load outdated. If navigation 1 is
    // still being fetched when Navigate gives out 2, Fetched sees 1 != 2 and completes 1 as
    // canceled.
    const UINT64 id = ++last_navigation_;
    page_navigation_ = id;
    dispatcher_->Post([self = Keep(), uri, id, user_initiated] {
      self->NavigationStarting(uri, id, user_initiated);
    });
  }

  // One pass of a navigation: ask the host, then choose how the address is answered. The log line
  // comes after Raise so that it shows the host's answer. A redirect comes through here again with
  // the same id, so the host can cancel each hop.
  void NavigationStarting(const std::wstring& uri, UINT64 id, BOOL user_initiated,
                          BOOL redirected = FALSE) {
    if (Gone()) return;
    // A fresh navigation starts its count of redirects at zero, while the hops of one navigation
    // add up.
    if (!redirected) redirects_ = 0;
    auto args = Make<NavigationStartingArgs>();
    args->uri = uri;
    args->id = id;
    args->user_initiated = user_initiated;
    args->redirected = redirected;
    nav_starting_.Raise(Self(), args.get());
    Logf("NavigationStarting %s id=%" PRIu64 " Cancel=%d%s", Utf8(uri).c_str(), id,
         args->cancel ? 1 : 0, redirected ? " IsRedirected=1" : "");
    if (Gone()) return;
    if (args->cancel) {
      // A canceled navigation still gets its NavigationCompleted, with IsSuccess=0 and the
      // canceled status, and nothing is fetched.
      Complete(id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, false);
      return;
    }
    Show(L"loading " + uri);
    // script: post_stream_ms. From the page's first navigation on, whatever
    // the host does meanwhile (its Close and its end included).
    if (script_.post_stream_ms > 0) dispatcher_->StartStream(unsigned(script_.post_stream_ms));
    // The flag limits this to one download for the webview's whole life. It is set before the
    // event is raised, so a navigation the host starts from its handler does not cause a second.
    if (script_.download_before_load && !downloaded_before_load_) {
      // A download the page starts while it loads (a frame's, a script's),
      // not the navigation itself, which goes on.
      downloaded_before_load_ = true;
      Log("page: a download before the load ends");
      Download(Origin(uri));
      // The download raised an event, and its handler may have closed the webview.
      if (Gone()) return;
    }
    // The navigation ends here without a fetch and without NavigationCompleted; what the host gets
    // is the ProcessFailed that Crash raises.
    if (script_.crash_before_load && !crashed_before_load_) {
      crashed_before_load_ = true;
      dispatcher_->Post([self = Keep()] {
        Log("page: crash before load");
        self->browser_->Crash();
      });
      return;
    }
    // These succeed without any fetch. Their completion passes page = false, so the steps after
    // the load wait for a page that was really fetched.
    if (StartsWith(uri, L"about:") || StartsWith(uri, L"data:")) {
      dispatcher_->Post([self = Keep(), id] {
        self->Show(L"");
        self->Complete(id, TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 200, false);
      });
      return;
    }
    if (StartsWith(uri, L"file:")) {
      // The file itself, answered as the network's answers are.
      dispatcher_->Post([self = Keep(), uri, id] {
        if (!self->Gone()) self->Fetched(uri, id, ReadFileUri(uri));
      });
      return;
    }
    // Whatever is left, https included, completes as cannot-connect. The completion is posted, so
    // it arrives in a later turn of the message loop, as an answer from the network would.
    if (!StartsWith(uri, L"http://")) {
      Logf("navigation not supported by the stand-in: %s", Utf8(uri).c_str());
      dispatcher_->Post([self = Keep(), id] {
        self->Complete(id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, false);
      });
      return;
    }
    // No completion ever follows this NavigationStarting. "fail" is tested later, inside the
    // fetch, so that a load delay applies to it.
    if (script_.load == "never") {
      Logf("page: %s never loads", Utf8(uri).c_str());
      return;
    }
    // Runs on the message loop's thread, at once or after load_delay_ms, and moves the blocking
    // request to a thread of its own.
    auto fetch = [self = Keep(), uri, id] {
      // The delay may have outlasted the page.
      if (self->Gone()) return;
      if (self->script_.load == "fail") {
        Log("page: load fails");
        self->Complete(id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, false);
        return;
      }
      // Copied out so that the worker needs nothing from the webview itself.
      Dispatcher* dispatcher = self->dispatcher_;
      // The worker hands its reference back to the message loop untouched.
      auto* keep = new Ref<WebView>(self);
      // If the thread owned a counted reference, the last release could run the webview's
      // destructor there, and with it Forget, while the browser's list belongs to the message
      // loop's thread. A bare pointer to the reference crosses over and back instead.
      std::thread([dispatcher, keep, uri, id] {
        // The fragment stays in the browser: the request goes without it.
        auto result = std::make_shared<FetchResult>(HttpGet(Utf8(WithoutFragment(uri))));
        dispatcher->Post([keep, uri, id, result] {
          // The reference moves into a local, so the webview lives through Fetched and is released
          // on this thread, after the events have been raised.
          Ref<WebView> self = std::move(*keep);
          delete keep;
          self->Fetched(uri, id, *result);
        });
      }).detach();
    };
    if (script_.load_delay_ms > 0) {
      dispatcher_->PostAfter(static_cast<unsigned>(script_.load_delay_ms), fetch);
    } else {
      fetch();
    }
  }

  // Takes a finished load, from the network or from a file, and turns it into events in this order
  // of tests: page gone, load outdated, no answer, redirect, document.
  void Fetched(const std::wstring& uri, UINT64 id, const FetchResult& result) {
    if (Gone()) {
      Logf("fetch %s ended after the webview closed", Utf8(uri).c_str());
      return;
    }
    // The host has started another navigation since. The old one still gets a completion of its
    // own, told apart by its id, and its body is not shown.
    if (id != page_navigation_) {
      Complete(id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, false);
      return;
    }
    if (!result.answered) {
      Logf("fetch %s failed: %s", Utf8(uri).c_str(), result.detail.c_str());
      Show(L"cannot load " + uri);
      Complete(id, FALSE, result.error, 0, false);
      return;
    }
    Logf("fetch %s status=%d bytes=%zu%s%s", Utf8(uri).c_str(), result.status, result.body.size(),
         result.detail.empty() ? "" : " ", result.detail.c_str());
    // Looked at before Show and before the completion, so the body of a redirect never becomes the
    // page and the host gets a single completion at the end of the chain.
    if (const std::wstring next = RedirectTarget(uri, result); !next.empty()) {
      Redirect(uri, id, result, next);
      return;
    }
    Show(Wide(result.body));
    // An error status ends in the runtime's error page: no success, and no
    // network error either.
    const bool success = result.status >= 200 && result.status < 400;
    // A 404 gives IsSuccess=0 with status 404 and the error "unknown"; 200 to 399 counts as
    // success. page = true marks a document that was fetched and may start the scripted steps.
    auto complete = [self = Keep(), id, success, status = result.status] {
      self->Complete(id, success ? TRUE : FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status,
                     true);
    };
    // The script picks one of three orders: completion without a response event, completion first,
    // or by default the response event now and the completion in a later task.
    if (script_.response_event == "none") {
      Log("page: no response event");
      dispatcher_->Post(complete);
      return;
    }
    // The tasks run in the order they are posted, so the response event comes once the
    // completion's handler has returned, and only if that handler has not closed the webview.
    if (script_.response_event == "after_completion") {
      dispatcher_->Post(complete);
      dispatcher_->Post([self = Keep(), uri, result] {
        if (!self->Gone()) self->RaiseResponse(uri, result, S_OK);
      });
      return;
    }
    // Queued before the content's handler (which the host asks for in the
    // event) when the script wants the completion first.
    if (script_.content_after_completion) dispatcher_->Post(complete);
    RaiseResponse(uri, result, S_OK);
    // Posted after the event has been raised, so content the host asked for inside its handler
    // without a delay is queued ahead of the completion.
    if (!script_.content_after_completion) dispatcher_->Post(complete);
  }

  // WebResourceResponseReceived for the document at `uri`: the request as
  // sent (no fragment), its response, and GetContent as the script says;
  // `content_error` set: the content is never given (a redirect's).
  void RaiseResponse(const std::wstring& uri, const FetchResult& result, HRESULT content_error) {
    auto request = Make<WebResourceRequest>();
    request->uri = WithoutFragment(uri);
    auto response = Make<WebResourceResponseView>();
    response->dispatcher = dispatcher_;
    response->status = result.status;
    response->reason = Wide(result.reason);
    response->body = result.body;
    response->content_error = content_error;
    // Set after the caller's error and so replaces it: with "fail" even a redirect's content ends
    // in ERROR_CANCELLED instead of ERROR_NO_DATA.
    if (script_.get_content == "fail")
      response->content_error = HRESULT_FROM_WIN32(ERROR_CANCELLED);
    response->refuse_content = script_.get_content == "refuse";
    response->delay_ms = script_.content_delay_ms;
    auto args = Make<WebResourceResponseReceivedArgs>();
    args->request = request;
    args->response = response;
    Logf("WebResourceResponseReceived %s status=%d", Utf8(request->uri).c_str(), result.status);
    response_received_.Raise(Self(), args.get());
  }

  // --- redirects: the 3xx's own response, then the navigation goes on ---

  // Where a 3xx answer sends the navigation (its Location, made absolute);
  // "" for any other answer.
  static std::wstring RedirectTarget(const std::wstring& uri, const FetchResult& result) {
    const int s = result.status;
    // Other answers from 300 to 399, such as 304, are not followed; Fetched shows them as pages.
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return {};
    const std::string location = Header(result.headers, "location");
    // A redirect without a Location sends the navigation nowhere, so it counts as the final
    // answer.
    if (location.empty()) return {};
    const std::wstring target = Wide(location);
    // Absolute when it opens with a scheme (RFC 3986, 4.3): http://, file:///,
    // and mailto: alike.
    const std::size_t colon = target.find(L':');
    if (colon != std::wstring::npos && colon > 0 && iswalpha(target[0]) &&
        target.find_first_not_of(
            L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon) {
      return target;
    }
    if (target[0] == L'/') return Origin(uri) + target;
    const std::wstring base = WithoutFragment(uri);
    return base.substr(0, base.find_last_of(L'/') + 1) + target;
  }

  // Raises the response event for the redirect itself, then starts the next hop under the same
  // navigation id.
  void Redirect(const std::wstring& uri, UINT64 id, const FetchResult& result,
                const std::wstring& next) {
    // A redirect's content is ignored by the runtime: GetContent gives ERROR_NO_DATA.
    if (script_.response_event != "none") {
      RaiseResponse(uri, result, HRESULT_FROM_WIN32(ERROR_NO_DATA));
    }
    // The response event's handler may have closed the webview.
    if (Gone()) return;
    // Twenty redirects are followed; the twenty-first completes the navigation with
    // REDIRECT_FAILED.
    if (++redirects_ > 20) {
      Complete(id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED, 0, false);
      return;
    }
    // The fragment of the address asked for goes on with the redirect.
    std::wstring target = next;
    if (const auto hash = uri.find(L'#');
        hash != std::wstring::npos && target.find(L'#') == std::wstring::npos) {
      target += uri.substr(hash);
    }
    // source_ changes just before the host is asked about the hop, so get_Source inside that
    // handler already gives the new address.
    dispatcher_->Post([self = Keep(), target, id] {
      self->source_ = target;
      self->NavigationStarting(target, id, FALSE, TRUE);
    });
  }

  // Ends a navigation, and for the first page that was fetched with success it also starts what
  // the script wants after the load. `page` is false for canceled, failed and built-in addresses.
  void Complete(UINT64 id, BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS error, int status,
                bool page) {
    if (Gone()) return;
    auto args = Make<NavigationCompletedArgs>();
    args->id = id;
    args->success = success;
    args->error = error;
    args->http_status = status;
    Logf("NavigationCompleted id=%" PRIu64 " IsSuccess=%d WebErrorStatus=%s", id, success ? 1 : 0,
         WebErrorName(error));
    // script: callback_behind_completion. Run by a message loop inside the
    // completion's handler, it shows as REENTERED.
    if (script_.callback_behind_completion) {
      // Posted before the event is raised, so it is already waiting if the host runs a message
      // loop inside its handler.
      dispatcher_->Post([] { Log("page: the callback behind the completion runs"); });
    }
    nav_completed_.Raise(Self(), args.get());
    // Gone is asked again because the handler may have closed the webview. page_loaded_ makes the
    // follow-up happen once, so a second completion does not play the steps again.
    if (!page || !success || page_loaded_ || Gone()) return;
    page_loaded_ = true;
    // Fixed from here on: the steps take their origin from this address even after source_ has
    // moved to another.
    page_uri_ = source_;
    Logf("page: loaded at %llu ns", NowNs());
    if (script_.focus_hang_ms > 0) StartFocusChild(script_.focus_hang_ms);
    // Zero is a valid delay and means the next turn; a negative value switches the second
    // navigation off.
    if (script_.second_completion_ms >= 0) {
      dispatcher_->PostAfter(static_cast<unsigned>(script_.second_completion_ms), [self = Keep()] {
        if (self->Gone()) return;
        Log("page: navigates again");
        self->StartNavigation(self->page_uri_, FALSE);
      });
    }
    // Each step is a task of its own, and the whole list is repeated: flood = 2 with steps a and b
    // queues a, b, a, b, while 0 queues nothing. The Gone test in each task stops the rest once
    // the host has closed the webview.
    for (int round = 0; round < script_.flood; ++round) {
      for (const auto& step : script_.after_load) {
        dispatcher_->Post([self = Keep(), step] {
          if (!self->Gone()) self->Step(step);
        });
      }
    }
  }

  // --- what the page does after its load ---
  void Step(const std::string& step) {
    // Plays one step by its name from the script. Most raise an event and log the host's answer;
    // log lines in capitals tell what the runtime would then have done or shown by itself.
    Logf("page: %s", step.c_str());
    const std::wstring origin = Origin(page_uri_);
    if (step == "download") {
      Download(origin);
    } else if (step == "new_window") {
      auto args = Make<NewWindowRequestedArgs>();
      args->uri = origin + L"/popup.html";
      Answer(
          args,
          [](NewWindowRequestedArgs* a) {
            Logf("NewWindowRequested Handled=%d NewWindow=%d", a->handled ? 1 : 0,
                 a->new_window ? 1 : 0);
            // With neither Handled nor a window of the host's, the runtime would open a popup of
            // its own.
            if (!a->handled && !a->new_window) Logf("NEW WINDOW OPENED %s", Utf8(a->uri).c_str());
          },
          new_window_);
    } else if (step == "alert" || step == "confirm" || step == "prompt" || step == "beforeunload") {
      Dialog(step);
    } else if (step == "mailto") {
      Mailto(origin);
    } else if (step == "permission") {
      // Three separate requests, each with its own arguments, so the host can answer one at once
      // and defer another.
      for (auto kind :
           {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_KIND_CAMERA,
            COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS}) {
        auto args = Make<PermissionRequestedArgs>();
        args->uri = page_uri_;
        args->kind = kind;
        Answer(
            args,
            [](PermissionRequestedArgs* a) {
              Logf("PermissionRequested %s State=%s", PermissionName(a->kind),
                   PermissionStateName(a->state));
              // The default state leaves the question to the browser's own prompt. A denial is
              // covered by the line above and gets no further one.
              if (a->state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT) {
                Logf("PERMISSION PROMPT SHOWN %s", PermissionName(a->kind));
              } else if (a->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW) {
                Logf("PERMISSION GRANTED %s", PermissionName(a->kind));
              }
            },
            permission_);
      }
    } else if (step == "basic_auth") {
      auto args = Make<BasicAuthenticationRequestedArgs>();
      args->uri = origin + L"/protected.html";
      // The host does not supply a response object; it fills in the one it finds in the arguments.
      args->response = Make<BasicAuthenticationResponse>();
      Answer(
          args,
          [](BasicAuthenticationRequestedArgs* a) {
            Logf("BasicAuthenticationRequested Cancel=%d UserName=%s", a->cancel ? 1 : 0,
                 Utf8(a->response->user_name).c_str());
            if (a->cancel) return;
            // Not canceled and no user name given: the runtime would ask the user itself.
            if (a->response->user_name.empty()) {
              Log("AUTH DIALOG SHOWN");
            } else {
              Logf("CREDENTIALS SENT %s", Utf8(a->response->user_name).c_str());
            }
          },
          basic_auth_);
    } else if (step == "client_cert") {
      auto args = Make<ClientCertificateRequestedArgs>();
      Answer(
          args,
          [](ClientCertificateRequestedArgs* a) {
            Logf("ClientCertificateRequested Cancel=%d Handled=%d SelectedCertificate=%d",
                 a->cancel ? 1 : 0, a->handled ? 1 : 0, a->selected ? 1 : 0);
            // Cancel aborts the request whatever Handled says; with neither
            // set the runtime asks the user.
            if (!a->cancel && !a->handled) Log("CLIENT CERTIFICATE DIALOG SHOWN");
          },
          client_certificate_);
    } else if (step == "cert_error") {
      auto args = Make<ServerCertificateErrorDetectedArgs>();
      // The address serves only as a label in the event; nothing is fetched from it.
      args->uri = L"https://127.0.0.1/standin-bad-certificate.html";
      Answer(
          args,
          [](ServerCertificateErrorDetectedArgs* a) {
            const char* action =
                a->action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW
                    ? "always-allow"
                : a->action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL ? "cancel"
                                                                                   : "default";
            Logf("ServerCertificateErrorDetected Action=%s", action);
            if (a->action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW) {
              Log("CERTIFICATE ERROR ALLOWED");
            }
          },
          server_certificate_);
    } else if (step == "fullscreen") {
      // Set before the event, so a handler that asks get_ContainsFullScreenElement gets 1. The
      // event carries no arguments, hence the null.
      fullscreen_element_ = TRUE;
      Log("ContainsFullScreenElementChanged ContainsFullScreenElement=1");
      fullscreen_.Raise(Self(), static_cast<IUnknown*>(nullptr));
    } else if (step == "frame_nav") {
      auto args = Make<NavigationStartingArgs>();
      args->uri = L"file:///C:/standin/frame.html";
      // Takes an id from the common counter but leaves page_navigation_ alone, so a load of the
      // page that is still running is not made outdated.
      args->id = ++last_navigation_;
      frame_nav_starting_.Raise(Self(), args.get());
      Logf("FrameNavigationStarting %s Cancel=%d", Utf8(args->uri).c_str(), args->cancel ? 1 : 0);
    } else if (step == "file_dialog" || step == "color_dialog") {
      // The kind is the part before the underscore: file_dialog is passed on as "file",
      // color_dialog as "color".
      OpenSystemDialog(step.substr(0, step.find('_')));
    } else if (step == "owned_windows") {
      OpenSystemDialog("windows");
    } else if (step == "owned_dialog" || step == "owned_window" || step == "owned_popup" ||
               step == "owned_tooltip" || step == "unowned_window" || step == "other_window") {
      OpenWindow(step);
    } else if (step == "screen_capture") {
      ScreenCapture();
    } else if (step == "drop") {
      // A file dragged from the desktop onto the page.
      if (controller_drop_ != nullptr && *controller_drop_) {
        // The pointer leads to the controller's own switch, so its value at this moment counts.
        // DoClose sets the pointer to null before the controller can go.
        Log("EXTERNAL DROP TAKEN");
      } else {
        Log("page: external drop refused");
      }
    } else if (step == "crash") {
      browser_->Crash();
    } else if (step == "hang") {
      Log("browser process hangs: it will ignore the request to end");
      // Nothing resets this event, so the hang lasts for the rest of the process's life.
      SetEvent(browser_->hang_event);
    } else {
      Logf("script: unknown step %s", step.c_str());
    }
  }

  // Raises an event with a deferral; `answer` reads the host's answer once it is final.
  template <class Args, class List, class Answer_>
  void Answer(const Ref<Args>& args, Answer_ answer, List& list) {
    // The state must be in the arguments before Raise, because handlers take their deferral from
    // there. The callback keeps the arguments alive until a deferred answer has come.
    args->deferral = std::make_shared<DeferralState>(dispatcher_, [args, answer] {
      answer(args.get());
    });  // run once, then dropped by the state: the args go with it
    list.Raise(Self(), args.get());
    if (args->deferral->taken()) Log("answer deferred");
    // Has to come after Raise: until the handlers have returned, the host may still change its
    // answer even without a deferral.
    args->deferral->HandlersReturned();
  }

  // Offers a file of 16 bytes under the given origin and, unless the host cancels, really writes
  // it. The path is read from the arguments after the answer, so a path set by the host is the one
  // used.
  void Download(const std::wstring& origin) {
    auto operation = Make<DownloadOperation>();
    operation->uri = origin + L"/standin-download.bin";
    operation->total_bytes = 16;
    auto args = Make<DownloadStartingArgs>();
    args->operation = operation;
    args->result_file_path = ModuleFolder() + L"downloads\\standin-download.bin";
    operation->result_file_path = args->result_file_path;
    Answer(
        args,
        [](DownloadStartingArgs* a) {
          Logf("DownloadStarting Cancel=%d Handled=%d ResultFilePath=%s", a->cancel ? 1 : 0,
               a->handled ? 1 : 0, Utf8(a->result_file_path).c_str());
          // There are two ways to cancel, through the event's arguments and through the operation
          // object; either one prevents the file.
          if (a->cancel || a->operation->cancelled) return;
          const std::wstring& path = a->result_file_path;
          const std::size_t slash = path.find_last_of(L"\\/");
          // CreateDirectoryW makes only the last folder of the path, so the one above it must
          // exist. The result is not needed: if the folder is there already the call fails
          // harmlessly, and if it is missing, opening the file fails and is logged.
          if (slash != std::wstring::npos) CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
          HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
          if (file == INVALID_HANDLE_VALUE) {
            Logf("DOWNLOAD NOT WRITTEN %s (error %lu)", Utf8(path).c_str(), GetLastError());
            return;
          }
          DWORD written = 0;
          // The text has 16 characters, the same number as total_bytes above and received_bytes
          // below. All three must change together.
          WriteFile(file, "standin download", 16, &written, nullptr);
          CloseHandle(file);
          a->operation->state = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
          a->operation->received_bytes = 16;
          Logf("DOWNLOAD WRITTEN %s", Utf8(path).c_str());
        },
        download_starting_);
  }

  void Dialog(const std::string& step) {
    // Read when the step runs, so the host's latest setting counts. The switch starts as TRUE, so
    // a host that leaves it alone never sees ScriptDialogOpening.
    if (settings_->Get("AreDefaultScriptDialogsEnabled")) {
      // The runtime shows its own dialog and raises no event.
      Logf("SCRIPT DIALOG SHOWN %s", step.c_str());
      return;
    }
    auto args = Make<ScriptDialogOpeningArgs>();
    args->uri = page_uri_;
    // The last branch takes every other name as beforeunload; Step calls this with the four dialog
    // names only.
    args->kind = step == "alert"     ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT
                 : step == "confirm" ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM
                 : step == "prompt"  ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT
                                     : COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD;
    args->message = L"standin " + Wide(step);
    if (step == "prompt") args->default_text = L"standin default";
    Answer(
        args,
        [step](ScriptDialogOpeningArgs* a) {
          Logf("ScriptDialogOpening %s Accept=%d ResultText=%s", step.c_str(), a->accepted ? 1 : 0,
               Utf8(a->result_text).c_str());
        },
        script_dialog_);
  }

  // As the runtime shows the system's dialogs: from its browser process,
  // owned by the host's top-level window. One of the stand-in's processes
  // (standin-browser.exe --dialog) opens it and lives no longer than the
  // browser process.
  void OpenSystemDialog(const std::string& kind) {
    // GA_ROOT climbs from the view to the top-level window, however deep the host has nested its
    // parent window. After Close there is no view and the step is skipped.
    const HWND owner = view_ != nullptr ? GetAncestor(view_, GA_ROOT) : nullptr;
    if (owner == nullptr) {
      Log("page: no window to own the dialog");
      return;
    }
    const std::wstring exe = ModuleFolder() + L"standin-browser.exe";
    // The owner goes over as a decimal number, since window handles mean the same window in
    // another process. The browser's pid goes along so the helper can tell when that process ends.
    // The quotes keep a folder with spaces in one argument.
    const std::wstring command = L"\"" + exe + L"\" --dialog " + Wide(kind) + L" " +
                                 std::to_wstring(reinterpret_cast<UINT_PTR>(owner)) + L" " +
                                 std::to_wstring(browser_->pid);
    PROCESS_INFORMATION info{};
    if (!StartHidden(exe, command, info)) {
      Logf("page: the dialog's process did not start (error %lu)", GetLastError());
      return;
    }
    // This closes our handle, not the process, which runs on by itself.
    CloseHandle(info.hProcess);
    Logf("page: %s dialog asked for, owner=%p pid=%lu", kind.c_str(), static_cast<void*>(owner),
         static_cast<unsigned long>(info.dwProcessId));
  }

  // script: focus_hang_ms. The runtime's content window is a child of the
  // host's window made by another process, and holds the keyboard focus:
  // one of the stand-in's processes (standin-browser.exe --focus-child)
  // makes such a window, takes the focus, and then does not answer for `ms`.
  // It lives no longer than the browser process, as the runtime's windows.
  void StartFocusChild(int ms) {
    // Unlike the dialogs, this takes the direct parent: the new window is to be a sibling of the
    // view inside the host's window, not owned by the top-level one.
    const HWND parent = view_ != nullptr ? GetParent(view_) : nullptr;
    if (parent == nullptr) {
      Log("page: no window for the focus child");
      return;
    }
    const std::wstring exe = ModuleFolder() + L"standin-browser.exe";
    const std::wstring command = L"\"" + exe + L"\" --focus-child " +
                                 std::to_wstring(reinterpret_cast<UINT_PTR>(parent)) + L" " +
                                 std::to_wstring(ms) + L" " + std::to_wstring(browser_->pid);
    PROCESS_INFORMATION info{};
    if (!StartHidden(exe, command, info)) {
      Logf("page: the focus child's process did not start (error %lu)", GetLastError());
      return;
    }
    CloseHandle(info.hProcess);
    Logf("page: focus child asked for, parent=%p pid=%lu", static_cast<void*>(parent),
         static_cast<unsigned long>(info.dwProcessId));
  }

  // A window of one of the shapes the runtime's windows come in
  // (standin-browser.exe --window): from a process of the runtime's, a child
  // of the browser process as the runtime's renderers and utilities are; an
  // other_window from a process outside the runtime's, started by the host's.
  void OpenWindow(const std::string& shape) {
    const HWND owner = view_ != nullptr ? GetAncestor(view_, GA_ROOT) : nullptr;
    if (owner == nullptr) {
      Log("page: no window to own the window");
      return;
    }
    const std::wstring exe = ModuleFolder() + L"standin-browser.exe";
    const std::wstring command = L"\"" + exe + L"\" --window " + Wide(shape) + L" " +
                                 std::to_wstring(reinterpret_cast<UINT_PTR>(owner)) + L" " +
                                 std::to_wstring(browser_->pid);
    // Decides the new process's place in the process tree, by which the runtime's windows can be
    // told from another program's. Only other_window is started as a direct child of the host.
    const bool runtime = shape != "other_window";
    PROCESS_INFORMATION info{};
    const bool started = runtime ? StartChildOf(browser_->process, exe, command, info)
                                 : StartHidden(exe, command, info);
    if (!started) {
      Logf("page: the window's process did not start (error %lu)", GetLastError());
      return;
    }
    CloseHandle(info.hProcess);
    Logf("page: window %s asked for, owner=%p pid=%lu (%s)", shape.c_str(),
         static_cast<void*>(owner), static_cast<unsigned long>(info.dwProcessId),
         runtime ? "the runtime's" : "another program's");
  }

  // getDisplayMedia(): ScreenCaptureStarting where the runtime has it
  // (ICoreWebView2_27), else straight to the picker.
  void ScreenCapture() {
    // With fewer than 27 interfaces the host cannot reach ICoreWebView2_27 to subscribe, so the
    // event is not raised at all.
    if (script_.webview_interfaces < 27) {
      Log("SCREEN CAPTURE PICKER SHOWN");
      return;
    }
    auto args = Make<ScreenCaptureStartingArgs>();
    Answer(
        args,
        [](ScreenCaptureStartingArgs* a) {
          Logf("ScreenCaptureStarting Cancel=%d Handled=%d", a->cancel ? 1 : 0, a->handled ? 1 : 0);
          // Cancel alone keeps the picker away; Handled is logged but does not change the outcome.
          if (!a->cancel) Log("SCREEN CAPTURE PICKER SHOWN");
        },
        screen_capture_);
  }

  // The host is asked twice: first by NavigationStarting, then, unless it cancels there, by
  // LaunchingExternalUriScheme. Only the first refusal gives a NavigationCompleted.
  void Mailto(const std::wstring& origin) {
    const std::wstring uri = L"mailto:x@example.com";
    auto nav = Make<NavigationStartingArgs>();
    nav->uri = uri;
    // page_navigation_ stays as it is, since the page itself does not leave its address.
    nav->id = ++last_navigation_;
    nav->user_initiated = TRUE;
    nav_starting_.Raise(Self(), nav.get());
    Logf("NavigationStarting %s id=%" PRIu64 " Cancel=%d", Utf8(uri).c_str(), nav->id,
         nav->cancel ? 1 : 0);
    if (Gone()) return;
    if (nav->cancel) {
      Complete(nav->id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, false);
      return;
    }
    auto args = Make<LaunchingExternalUriSchemeArgs>();
    args->uri = uri;
    args->origin = origin;
    Answer(
        args,
        [](LaunchingExternalUriSchemeArgs* a) {
          Logf("LaunchingExternalUriScheme %s Cancel=%d", Utf8(a->uri).c_str(), a->cancel ? 1 : 0);
          if (!a->cancel) Logf("EXTERNAL URI LAUNCHED %s", Utf8(a->uri).c_str());
        },
        external_uri_);
  }

  Dispatcher* dispatcher_;
  // Shared with the environment and the thread that waits for the process, so the record is still
  // there when the exit is reported.
  std::shared_ptr<Browser> browser_;
  Script script_;
  Ref<Settings> settings_;
  // Belongs to the controller, which creates and destroys it; null before SetView and after Close.
  HWND view_ = nullptr;
  // Points at a member of the controller, which must take it back through SetDropSwitch(nullptr)
  // before it goes.
  const BOOL* controller_drop_ = nullptr;
  std::wstring display_text_;
  bool closed_ = false;
  bool crashed_ = false;
  bool crashed_before_load_ = false;
  bool downloaded_before_load_ = false;
  bool page_loaded_ = false;
  BOOL fullscreen_element_ = FALSE;
  UINT64 last_navigation_ = 0;  // ids of every navigation, frames' too
  UINT64 page_navigation_ = 0;  // the page's latest own one
  // source_ follows Navigate and redirects, while page_uri_ is set once, by the first page that
  // loads.
  std::wstring source_, page_uri_;
  std::vector<std::wstring> scripts_;
  int scripts_pending_ = 0;  // added, their completion not yet come
  int redirects_ = 0;        // of the page's current navigation

  EventList<ICoreWebView2NavigationStartingEventHandler> nav_starting_, frame_nav_starting_;
  EventList<ICoreWebView2NavigationCompletedEventHandler> nav_completed_;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  EventList<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_;
  EventList<ICoreWebView2PermissionRequestedEventHandler> permission_;
  EventList<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  EventList<ICoreWebView2ContainsFullScreenElementChangedEventHandler> fullscreen_;
  EventList<ICoreWebView2WebResourceResponseReceivedEventHandler> response_received_;
  EventList<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  EventList<ICoreWebView2ClientCertificateRequestedEventHandler> client_certificate_;
  EventList<ICoreWebView2BasicAuthenticationRequestedEventHandler> basic_auth_;
  EventList<ICoreWebView2ServerCertificateErrorDetectedEventHandler> server_certificate_;
  EventList<ICoreWebView2LaunchingExternalUriSchemeEventHandler> external_uri_;
  EventList<ICoreWebView2ScreenCaptureStartingEventHandler> screen_capture_;
};

// --- controller options (Environment10) ----------------------------------------

class ControllerOptions final : public Object<StubICoreWebView2ControllerOptions> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* value) override {
    return OutString(profile_name, value);
  }
  HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR value) override {
    // A null name is stored as the empty string, so the getter always has a string to give.
    profile_name = value ? value : L"";
    Logf("controller options ProfileName=%s", Utf8(profile_name).c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = in_private;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
    in_private = value ? TRUE : FALSE;
    Logf("controller options IsInPrivateModeEnabled=%d", in_private ? 1 : 0);
    return S_OK;
  }
  std::wstring profile_name;  // empty: the runtime's default profile
  BOOL in_private = FALSE;

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ICoreWebView2ControllerOptions; }
};

// --- the environment ----------------------------------------------------------

class Environment final : public Object<StubICoreWebView2Environment10> {
 public:
  // Enters itself in the shared browser record. This happens before the process is started, so an
  // exit can be reported to it from the beginning.
  Environment(Dispatcher* dispatcher, std::shared_ptr<Browser> browser, Script script)
      : dispatcher_(dispatcher), browser_(std::move(browser)), script_(std::move(script)) {
    browser_->environment = this;
  }
  ~Environment() override {
    // Taken out first, so an exit that comes later finds no environment and raises no event on a
    // destroyed object.
    browser_->environment = nullptr;
    Log("environment released");
    browser_->RequestEnd("environment released");
  }

  Dispatcher* dispatcher() const { return dispatcher_; }
  const std::shared_ptr<Browser>& browser() const { return browser_; }
  const Script& script() const { return script_; }

  // Controllers count up in their constructor and down once, in DoClose. With two open, the first
  // close leaves 1 and the second reaches 0 and asks the process to end.
  void ControllerClosed() {
    if (--open_controllers_ == 0) browser_->RequestEnd("its last controller closed");
  }

  void RaiseBrowserProcessExited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind, DWORD pid) {
    auto args = Make<BrowserProcessExitedArgs>();
    args->kind = kind;
    args->pid = pid;
    process_exited_.Raise(static_cast<ICoreWebView2Environment*>(this), args.get());
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;

  // --- ICoreWebView2Environment10 (answered unless environment_interfaces=5) ---
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** value) override {
    STANDIN_ON_THREAD("CreateCoreWebView2ControllerOptions");
    if (!value) return E_POINTER;
    Log("CreateCoreWebView2ControllerOptions");
    *value = new ControllerOptions();
    (*value)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
      HWND parent, ICoreWebView2ControllerOptions* options,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    STANDIN_ON_THREAD("CreateCoreWebView2ControllerWithOptions");
    if (!options) return E_INVALIDARG;
    // The options are read through their interface and written to the log; the controller made
    // below does not depend on them.
    BOOL in_private = FALSE;
    LPWSTR name = nullptr;
    options->get_IsInPrivateModeEnabled(&in_private);
    options->get_ProfileName(&name);
    Logf("CreateCoreWebView2ControllerWithOptions parent=%p InPrivate=%d ProfileName=%s",
         static_cast<void*>(parent), in_private ? 1 : 0, Utf8(name ? name : L"").c_str());
    // The getter's string comes from the COM task allocator and is ours to free. A null from a
    // failed getter is fine here.
    CoTaskMemFree(name);
    return MakeController(parent, handler);
  }

  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return OutString(kBrowserVersion, version);
  }
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override {
    STANDIN_ON_THREAD("add_BrowserProcessExited");
    const HRESULT hr = process_exited_.Add(handler, token);
    if (SUCCEEDED(hr)) Log("add_BrowserProcessExited");
    return hr;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
    STANDIN_ON_THREAD("remove_BrowserProcessExited");
    Log("remove_BrowserProcessExited");
    return process_exited_.Remove(token);
  }

 protected:
  bool Answers(REFIID iid) const override {
    // These five are answered whatever the script says. The group below needs a value of at least
    // 10, so anything from 6 to 9 stops at Environment5 as well.
    if (iid == IID_ICoreWebView2Environment || iid == IID_ICoreWebView2Environment2 ||
        iid == IID_ICoreWebView2Environment3 || iid == IID_ICoreWebView2Environment4 ||
        iid == IID_ICoreWebView2Environment5) {
      return true;
    }
    // A runtime older than 101 stops at Environment5 (environment_interfaces=5).
    return script_.environment_interfaces >= 10 &&
           (iid == IID_ICoreWebView2Environment6 || iid == IID_ICoreWebView2Environment7 ||
            iid == IID_ICoreWebView2Environment8 || iid == IID_ICoreWebView2Environment9 ||
            iid == IID_ICoreWebView2Environment10);
  }

 private:
  friend class Controller;
  HRESULT MakeController(HWND parent,
                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
  Dispatcher* dispatcher_;
  std::shared_ptr<Browser> browser_;
  Script script_;
  int open_controllers_ = 0;
  EventList<ICoreWebView2BrowserProcessExitedEventHandler> process_exited_;
};

// --- the controller ---------------------------------------------------------

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // BeginPaint and EndPaint must run even when there is nothing to draw: they mark the area as
  // painted, and without them Windows would go on sending WM_PAINT.
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT area;
    GetClientRect(window, &area);
    FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Null before the constructor has stored the webview and again from DoClose on; the window is
    // then simply white.
    if (auto* webview = reinterpret_cast<WebView*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      const std::wstring& text = webview->display_text();
      InflateRect(&area, -8, -8);
      // DT_NOPREFIX shows an ampersand in the page's text as it is, not as an underlined letter.
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, DT_WORDBREAK | DT_NOPREFIX);
    }
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Ties a child window in the host's parent to a webview and keeps the environment alive through a
// counted reference. All closing goes through DoClose, called once, by Close or else by the
// destructor.
class Controller final : public Object<StubICoreWebView2Controller4> {
 public:
  // dispatcher_ and webview_ are built from environment_, as the parameter has been moved from by
  // then. That needs environment_ to stay the first of these members.
  Controller(Ref<Environment> environment, HWND parent)
      : environment_(std::move(environment)),
        dispatcher_(environment_->dispatcher()),
        parent_(parent),
        webview_(Make<WebView>(dispatcher_, environment_->browser(), environment_->script())) {
    ++environment_->open_controllers_;
    // A static local, so the class is registered once for the process, by the first controller. If
    // that fails, the zero is kept and controllers work without a view, which is why the methods
    // test view_.
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &ViewProc;
      HMODULE module = nullptr;
      // Looks the module up by an address inside it, because the window procedure lives in this
      // DLL and not in the host's program. The reference count is left alone, so no FreeLibrary is
      // due.
      GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ViewProc), &module);
      wc.hInstance = module;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = kViewClass;
      return RegisterClassExW(&wc);
    }();
    if (atom) {
      // Starts with no size at all; nothing can be seen until the host sets Bounds.
      view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0,
                              0, parent, nullptr, nullptr, nullptr);
    }
    // A plain pointer. It stays good because DoClose clears it before the window and the webview
    // go.
    if (view_) SetWindowLongPtrW(view_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(webview_.get()));
    webview_->SetView(view_);
    webview_->SetDropSwitch(&allow_external_drop_);
  }
  ~Controller() override {
    // A host that forgets Close must still give back its place in open_controllers_, or the
    // browser process would not be asked to end by the last close.
    if (!closed_) {
      Log("controller released without Close");
      DoClose();
    }
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    STANDIN_ON_THREAD("controller get_IsVisible");
    if (!value) return E_POINTER;
    *value = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    STANDIN_ON_THREAD("controller put_IsVisible");
    // Logged before the closed test, so a call that comes too late is visible in the log as well.
    Logf("controller IsVisible=%d", value ? 1 : 0);
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    visible_ = value ? TRUE : FALSE;
    // SW_SHOWNA shows the view without activating it.
    if (view_) ShowWindow(view_, visible_ ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
    STANDIN_ON_THREAD("controller get_Bounds");
    if (!value) return E_POINTER;
    *value = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    STANDIN_ON_THREAD("controller put_Bounds");
    Logf("controller Bounds=%ld,%ld,%ld,%ld", value.left, value.top, value.right, value.bottom);
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    bounds_ = value;
    if (view_) {
      // RECT holds edges while MoveWindow wants a size: 10,20,110,70 becomes a view at 10,20 that
      // is 100 wide and 50 high.
      MoveWindow(view_, value.left, value.top, value.right - value.left, value.bottom - value.top,
                 TRUE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
    STANDIN_ON_THREAD("controller get_ZoomFactor");
    if (!value) return E_POINTER;
    *value = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
    STANDIN_ON_THREAD("controller put_ZoomFactor");
    Logf("controller ZoomFactor=%.2f", value);
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Written as a negation so that NaN is refused together with zero and negative values; value
    // <= 0 would let NaN through.
    if (!(value > 0)) return E_INVALIDARG;
    zoom_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                            EventRegistrationToken* token) override {
    STANDIN_ON_THREAD("controller add_AcceleratorKeyPressed");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    const HRESULT hr = accelerator_keys_.Add(handler, token);
    if (SUCCEEDED(hr)) Log("controller add_AcceleratorKeyPressed");
    return hr;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override {
    STANDIN_ON_THREAD("controller remove_AcceleratorKeyPressed");
    Log("controller remove_AcceleratorKeyPressed");
    return accelerator_keys_.Remove(token);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
    if (!value) return E_POINTER;
    *value = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    STANDIN_ON_THREAD("controller MoveFocus");
    Logf("controller MoveFocus %s",
         reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ? "programmatic"
         : reason == COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT       ? "next"
                                                               : "previous");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (view_) SetFocus(view_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    STANDIN_ON_THREAD("controller NotifyParentWindowPositionChanged");
    Log("controller NotifyParentWindowPositionChanged");
    return closed_ ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    STANDIN_ON_THREAD("controller Close");
    Log("controller Close");
    // Closing twice is no error, unlike most other calls on a closed controller. The return also
    // keeps ControllerClosed from counting this controller twice.
    if (closed_) return S_OK;
    DoClose();
    return S_OK;
  }
  // --- ICoreWebView2Controller4 ---
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) override {
    STANDIN_ON_THREAD("controller get_AllowExternalDrop");
    if (!value) return E_POINTER;
    *value = allow_external_drop_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    STANDIN_ON_THREAD("controller put_AllowExternalDrop");
    Logf("controller AllowExternalDrop=%d", value ? 1 : 0);
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (Refuses("put_AllowExternalDrop")) return E_FAIL;
    // The webview reads this member through its pointer, so the change holds for the very next
    // drop.
    allow_external_drop_ = value ? TRUE : FALSE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
    STANDIN_ON_THREAD("controller get_CoreWebView2");
    if (!value) return E_POINTER;
    // The out value is set to null as well, so a host that ignores the error does not go on with a
    // stale pointer.
    if (closed_) {
      *value = nullptr;
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    *value = webview_.get();
    webview_->AddRef();
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override {
    // Up to Controller4, or as far as the script's older runtime goes
    // (controller_interfaces).
    const IID* chain[] = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                          &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4};
    // With 3, Controller up to Controller3 are answered, and AllowExternalDrop, which belongs to
    // Controller4, is out of the host's reach.
    const int answered = environment_->script().controller_interfaces;
    for (int i = 0; i < answered && i < 4; ++i) {
      if (iid == *chain[i]) return true;
    }
    return false;
  }

 private:
  void DoClose() {
    // The order matters: the flag first, so that calls made from here on are refused; then the
    // handlers, the webview and the window; and last the environment, which may ask the browser to
    // end.
    closed_ = true;
    accelerator_keys_.Clear();
    webview_->SetDropSwitch(nullptr);
    webview_->Close();
    if (view_) {
      // Cleared before DestroyWindow, so no message handled during the destruction reaches the
      // webview through the window.
      SetWindowLongPtrW(view_, GWLP_USERDATA, 0);
      DestroyWindow(view_);
      view_ = nullptr;
    }
    environment_->ControllerClosed();
  }

  // Kept until the destructor, not just until Close, so the environment outlives every controller
  // the host still holds.
  Ref<Environment> environment_;
  Dispatcher* dispatcher_;
  HWND parent_;
  Ref<WebView> webview_;
  HWND view_ = nullptr;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  double zoom_ = 1.0;
  BOOL allow_external_drop_ = TRUE;  // the documented default
  bool closed_ = false;
  EventList<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_keys_;
};

HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  STANDIN_ON_THREAD("CreateCoreWebView2Controller");
  Logf("CreateCoreWebView2Controller parent=%p", static_cast<void*>(parent));
  return MakeController(parent, handler);
}

HRESULT Environment::MakeController(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  // A bad argument is answered at once by the return value. Everything later goes to the handler
  // from the message loop, with S_OK returned here.
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) return E_INVALIDARG;
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
  // The task holds the environment and the handler, so both are there when it runs, even if the
  // host has let go of them.
  dispatcher_->Post([self = Ref<Environment>(this), keep, parent] {
    if (self->script_.controller == "fail") {
      Log("controller failed (script)");
      keep->Invoke(E_FAIL, nullptr);
      return;
    }
    // Tested when the task runs, not when the call is made, since the process may have gone in
    // between.
    if (self->browser_->exited || self->browser_->crashed) {
      Log("controller failed: the browser process is gone");
      keep->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
      return;
    }
    // Tested a second time for the same reason: the host may have destroyed the window since its
    // call.
    if (!IsWindow(parent)) {
      Log("controller failed: the parent window is gone");
      keep->Invoke(E_INVALIDARG, nullptr);
      return;
    }
    auto controller = Make<Controller>(self, parent);
    Log("controller created");
    // Our own reference ends with this task. A host that wants the controller must take one inside
    // the handler, or the destructor closes it right away and the browser may be asked to end.
    keep->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

void Browser::Crash() {
  if (exited || crashed) return;
  // Set before the events, so OnExited does not report the same failure again and no new
  // controller is made on the dying process.
  crashed = true;
  // A copy, because a handler may close its webview, which removes it from the list being walked.
  const auto open = webviews;
  for (WebView* webview : open) {
    // Keeps the webview alive through its own handler, which may release the host's last
    // reference.
    Ref<WebView> keep(webview);
    webview->RaiseProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }
  Log("browser process crashes");
  // The webviews hear of the crash before the process is really ended. The exit code is not zero,
  // so the environment later reports the exit as failed rather than normal.
  TerminateProcess(process, 0xC0000005);
}

// Runs on the message loop after the waiting thread has seen the end of the process and of its
// helper, if there is one.
void Browser::OnExited(DWORD code) {
  exited = true;
  Logf("browser process exited pid=%lu code=%lu", static_cast<unsigned long>(pid),
       static_cast<unsigned long>(code));
  // A requested end is no failure, and after Crash the webviews have been told already. What is
  // left is an end nobody here asked for.
  if (!end_requested && !crashed) {
    // Ended by someone else (the host, a kill): the webviews learn it first.
    const auto open = webviews;
    for (WebView* webview : open) {
      Ref<WebView> keep(webview);
      webview->RaiseProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    }
  }
  // Null once the host has released the environment, and then no exit event is raised. The
  // reference taken next keeps it alive through the handler.
  if (environment) {
    Ref<Environment> keep(environment);
    environment->RaiseBrowserProcessExited(code == 0
                                               ? COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL
                                               : COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED,
                                           pid);
  }
  // Closed only after the events. exited is already set, so a RequestEnd or Crash made from a
  // handler or later returns before it touches these handles.
  CloseHandle(process);
  CloseHandle(close_event);
  CloseHandle(hang_event);
  if (helper) CloseHandle(helper);
  process = close_event = hang_event = helper = nullptr;
}

// --- environment creation ---------------------------------------------------

HRESULT MakeFolders(const std::wstring& path) {
  // Makes each folder of the path in turn. For C:\a\b it starts at 3, makes C:\a, goes on at 5,
  // finds no further separator, makes C:\a\b and stops.
  std::size_t at = 0;
  // Past a drive ("C:\") or a share ("\\server\share\").
  if (path.size() > 2 && path[1] == L':') at = 3;
  if (path.rfind(L"\\\\", 0) == 0) at = path.find(L'\\', path.find(L'\\', 2) + 1);
  while (at != std::wstring::npos && at <= path.size()) {
    const std::size_t next = path.find_first_of(L"\\/", at);
    const std::wstring part = path.substr(0, next);
    // A folder that exists already is fine; any other error stops here and is returned with its
    // cause.
    if (!part.empty() && !CreateDirectoryW(part.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return HRESULT_FROM_WIN32(GetLastError());
    }
    if (next == std::wstring::npos) break;
    at = next + 1;
  }
  return S_OK;
}

// Replaces a file left from an earlier run. The length comes from strlen, so no terminating zero
// is written, and an empty text makes an empty file.
HRESULT WriteSmallFile(const std::wstring& path, const char* text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(file);
  return S_OK;
}

// Used when the host names no folder: the profile then lies beside its program, as
// C:\app\host.exe.WebView2 for C:\app\host.exe. The resize cuts the buffer down to the length that
// was returned.
std::wstring DefaultUserDataFolder() {
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  return exe + L".WebView2";
}

// Numbers the environments of this process, so the event names of two of them never clash.
std::atomic<int> g_environments{0};

// Starts one of the stand-in's processes without a window and without the
// host's standard handles (a process left running must not keep a test's
// output pipe open); `info` keeps the process handle, the thread's is closed.
bool StartHidden(const std::wstring& exe, std::wstring command, PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The flag with the three handles left null gives the process no standard handles at all,
  // instead of the host's.
  startup.dwFlags = STARTF_USESTDHANDLES;
  // CreateProcessW may write into the command line, which is why it is taken by value. A process
  // group of its own keeps a Ctrl+C meant for the host away from it.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  return true;
}

// A process whose parent is `parent` (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS),
// as if that process had started it.
bool StartChildOf(HANDLE parent, const std::wstring& exe, std::wstring command,
                  PROCESS_INFORMATION& info) {
  SIZE_T size = 0;
  // This first call is meant to fail; it only reports the size of the list, which the second call
  // then fills.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  bool started = false;
  // The list keeps a pointer to the value, not the value, so `parent` has to stay in place until
  // the process is created. As a parameter it does.
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                sizeof parent, nullptr, nullptr)) {
    STARTUPINFOEXW startup{};
    // The size of the extended structure, which must go together with EXTENDED_STARTUPINFO_PRESENT
    // for the attribute list to be read.
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup.StartupInfo, &info) != FALSE;
  }
  DeleteProcThreadAttributeList(list);
  // The process handle stays open and is the caller's to close, the same as with StartHidden.
  if (started) CloseHandle(info.hThread);
  return started;
}

// helper_linger_ms: one more process of the runtime, as Chromium's GPU and
// utility processes, which holds a file of the profile open and ends only a
// while after the browser process has. Returns a handle to wait on, or null.
HANDLE StartHelper(const std::shared_ptr<Browser>& browser, const std::wstring& exe,
                   const std::wstring& profile, int linger_ms) {
  if (linger_ms <= 0) return nullptr;
  std::wstring command = L"\"" + exe + L"\" --helper " + std::to_wstring(browser->pid) + L" " +
                         std::to_wstring(linger_ms) + L" \"" + profile + L"\"";
  PROCESS_INFORMATION info{};
  if (!StartHidden(exe, command, info)) {
    Logf("runtime helper process did not start (error %lu)", GetLastError());
    return nullptr;
  }
  // This handle belongs to the browser record and is closed in OnExited. The duplicate made below
  // belongs to the waiting thread, which closes it itself, so neither side depends on the other's
  // timing.
  browser->helper = info.hProcess;
  Logf("runtime helper process started pid=%lu linger_ms=%d",
       static_cast<unsigned long>(info.dwProcessId), linger_ms);
  HANDLE wait = nullptr;
  DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &wait, SYNCHRONIZE,
                  FALSE, 0);
  return wait;
}

// Starts the browser process; `ready` runs from the message loop once it holds
// the user data folder (S_OK), or failed to (an error).
HRESULT StartBrowser(const std::shared_ptr<Browser>& browser, const std::wstring& profile,
                     int linger_ms, HWND answer_window, std::function<void(HRESULT)> ready) {
  // The process id and the running number make the name unique. For process 1234 the first
  // environment's events end in -1234-1-close, -hang and -ready, and the browser process gets the
  // common part on its command line.
  const std::wstring base = L"Local\\QuenwickWebView2Standin-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++g_environments);
  browser->close_event = CreateEventW(nullptr, TRUE, FALSE, (base + L"-close").c_str());
  browser->hang_event = CreateEventW(nullptr, TRUE, FALSE, (base + L"-hang").c_str());
  HANDLE ready_event = CreateEventW(nullptr, TRUE, FALSE, (base + L"-ready").c_str());
  if (!browser->close_event || !browser->hang_event || !ready_event) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  const std::wstring exe = ModuleFolder() + L"standin-browser.exe";
  std::wstring command = L"\"" + exe + L"\" \"" + base + L"\" \"" + profile + L"\"";
  // script: end_asks_ui. The browser's end waits for the UI thread's answer.
  if (answer_window != nullptr) {
    command += L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(answer_window));
  }
  PROCESS_INFORMATION info{};
  if (!StartHidden(exe, command, info)) {
    // Read before the log call, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    Logf("browser process did not start: %s (error %lu)", Utf8(exe).c_str(), error);
    CloseHandle(ready_event);
    return HRESULT_FROM_WIN32(error);
  }
  browser->process = info.hProcess;
  browser->pid = info.dwProcessId;
  Logf("browser process started pid=%lu", static_cast<unsigned long>(info.dwProcessId));
  HANDLE wait = nullptr;
  // A handle of the thread's own, since OnExited closes the record's. Waiting needs SYNCHRONIZE,
  // and GetExitCodeProcess needs the query right.
  DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &wait,
                  SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  HANDLE helper_wait = StartHelper(browser, exe, profile, linger_ms);
  // The captured record stays alive until OnExited has run, even when the environment and all
  // webviews are long gone. The lambda is mutable so that `ready` can be moved out of it.
  std::thread([browser, wait, helper_wait, ready_event, ready = std::move(ready)]() mutable {
    HANDLE started[2] = {ready_event, wait};
    // Waits up to 30 seconds for whichever comes first. If both are signalled the lower index
    // wins, so a process that became ready and then ended at once still counts as ready.
    const DWORD first = WaitForMultipleObjects(2, started, FALSE, 30000);
    CloseHandle(ready_event);
    const HRESULT hr = first == WAIT_OBJECT_0  ? S_OK
                       : first == WAIT_TIMEOUT ? HRESULT_FROM_WIN32(ERROR_TIMEOUT)
                                               : HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED);
    // Handed over whole: what it holds (the environment) must not wait here
    // for the browser's end, or it would never come.
    browser->dispatcher->Post([ready = std::move(ready), hr] { ready(hr); });
    // Reached after a failed start too. The failed answer lets go of the environment, whose
    // destructor asks the process to end, and that is what lets this wait finish after a timeout.
    WaitForSingleObject(wait, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(wait, &code);
    CloseHandle(wait);
    if (helper_wait) {
      // As the runtime: BrowserProcessExited only once every process is gone.
      WaitForSingleObject(helper_wait, INFINITE);
      CloseHandle(helper_wait);
      Log("runtime helper process exited");
    }
    // Posted after `ready`, so the host hears that the environment came up, or did not, before it
    // hears of the exit.
    browser->dispatcher->Post([browser, code] { browser->OnExited(code); });
  }).detach();
  return S_OK;
}

// Only records what the host asked for. Each string is freed after use and the pointer set back to
// null, so no freed string is left in it for the next getter.
void LogOptions(ICoreWebView2EnvironmentOptions* options) {
  if (!options) return;
  LPWSTR text = nullptr;
  if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) {
    Logf("options AdditionalBrowserArguments=%s", Utf8(text).c_str());
    CoTaskMemFree(text);
    text = nullptr;
  }
  if (SUCCEEDED(options->get_Language(&text))) {
    Logf("options Language=%s", Utf8(text).c_str());
    CoTaskMemFree(text);
    text = nullptr;
  }
  if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text))) {
    Logf("options TargetCompatibleBrowserVersion=%s", Utf8(text).c_str());
    CoTaskMemFree(text);
    text = nullptr;
  }
  BOOL sso = FALSE;
  if (SUCCEEDED(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso))) {
    Logf("options AllowSingleSignOnUsingOSPrimaryAccount=%d", sso ? 1 : 0);
  }
}

}  // namespace
}  // namespace standin

using namespace standin;

// Checks the call, prepares the profile and starts the browser process. Errors found before the
// dispatcher is there come back as the return value; later ones go to the handler from the message
// loop, with S_OK returned here.
extern "C" __attribute__((dllexport)) HRESULT STDAPICALLTYPE
CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  // Tasks and threads of ours may outlive any FreeLibrary of the host's.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&CreateCoreWebView2EnvironmentWithOptions), &pinned);
  Logf(
      "CreateCoreWebView2EnvironmentWithOptions browserExecutableFolder=%s userDataFolder=%s "
      "options=%d",
      Utf8(browserExecutableFolder).c_str(), Utf8(userDataFolder).c_str(),
      environmentOptions ? 1 : 0);
  // Read anew for each environment and copied into it and its webviews, so a later change of the
  // script does not reach objects that already exist.
  const Script script = ReadScript();
  SetRefusedCall(script.refuse);
  if (!environmentCreatedHandler) return E_POINTER;
  APTTYPE apartment;
  APTTYPEQUALIFIER qualifier;
  const HRESULT apartment_hr = CoGetApartmentType(&apartment, &qualifier);
  if (apartment_hr == CO_E_NOTINITIALIZED) {
    Log("WRONG APARTMENT: COM is not initialized on this thread");
    return CO_E_NOTINITIALIZED;
  }
  // Callbacks arrive through this thread's message loop, so the thread has to be a single-threaded
  // apartment; the process's main one counts as such too.
  if (SUCCEEDED(apartment_hr) && apartment != APTTYPE_STA && apartment != APTTYPE_MAINSTA) {
    Log("WRONG APARTMENT: not a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  LogOptions(environmentOptions);
  // Fails directly, without calling the handler, and with the same code as the version query gives
  // for this script.
  if (script.environment == "no-runtime") {
    Log("environment: no runtime");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  Dispatcher* dispatcher = Dispatcher::ForThisThread();
  if (!dispatcher) return HRESULT_FROM_WIN32(GetLastError());
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(
      environmentCreatedHandler);
  auto fail = [&](HRESULT hr, const char* why) {
    Logf("environment failed: %s", why);
    // The handler is captured by reference count, so it is still there when the task runs after
    // this function has returned.
    dispatcher->Post([handler, hr] { handler->Invoke(hr, nullptr); });
    return S_OK;
  };
  if (script.environment == "fail") return fail(E_FAIL, "script");

  // A null and an empty folder are treated alike: both mean the default place.
  const std::wstring folder =
      userDataFolder && *userDataFolder ? std::wstring(userDataFolder) : DefaultUserDataFolder();
  const std::wstring profile = folder + L"\\EBWebView";
  HRESULT hr = MakeFolders(profile);
  // Done before the process starts, so a folder that cannot be written to fails the environment
  // without leaving a process behind.
  if (SUCCEEDED(hr)) hr = WriteSmallFile(profile + L"\\Local State", "{\"standin\":true}\n");
  if (SUCCEEDED(hr)) hr = WriteSmallFile(profile + L"\\lockfile", "");
  if (FAILED(hr)) return fail(hr, "cannot make the user data folder");
  Logf("user data folder %s", Utf8(profile).c_str());

  auto browser = std::make_shared<Browser>();
  browser->dispatcher = dispatcher;
  // Made before the start, so the record already points to it. Apart from this local, the callback
  // below holds the one reference until the host has been answered.
  auto environment = Make<Environment>(dispatcher, browser, script);
  const int linger_ms = script.helper_linger_ms;
  const HWND answer_window = script.end_asks_ui ? dispatcher->window() : nullptr;
  hr = StartBrowser(browser, profile, linger_ms, answer_window,
                    [handler, environment](HRESULT ready) {
                      if (FAILED(ready)) {
                        Logf("environment failed: the browser process did not come up (0x%08lx)",
                             static_cast<unsigned long>(ready));
                        handler->Invoke(ready, nullptr);
                        return;
                      }
                      Log("environment created");
                      // The callback's reference goes after this. If the host takes none of its
                      // own here, the environment is released and the browser process is asked to
                      // end.
                      handler->Invoke(S_OK, environment.get());
                    });
  if (FAILED(hr)) return fail(hr, "no browser process");
  return S_OK;
}

extern "C" __attribute__((dllexport)) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
  Logf("GetAvailableCoreWebView2BrowserVersionString browserExecutableFolder=%s",
       Utf8(browserExecutableFolder).c_str());
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  // Reads the script itself, since a host may ask for the version before it creates any
  // environment.
  if (ReadScript().environment == "no-runtime") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return OutString(kBrowserVersion, versionInfo);
}

// On detach, `reserved` is set when the process is ending and null when the DLL is merely being
// unloaded. The count is logged only in the first case, where objects still alive are references
// that were not released.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved) {
    Logf("process exit: %ld stand-in objects alive", g_live_objects.load());
  }
  return TRUE;
}
