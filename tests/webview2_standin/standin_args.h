/*
 * Implements the WebView2 event argument interfaces, and the request, response, download and
 * sign-in objects reached through some of them, over stub base classes. Macros generate the
 * repeated COM accessors, and methods are written by hand where references, null strings or enum
 * setters need more. A setter stores into the same public field that its getter reads, so a host's
 * answer can be picked up straight from the object. Fields that hold other objects have to be set
 * before a handler asks for them, unless their getter tests for null. Nothing here takes a lock.
 */
#pragma once
// The stand-in's event arguments: plain holders of what the "page" asked and
// what the host answered. The runtime reads the answers back once the
// handlers returned and every deferral was completed (DeferralState).

#include "tests/webview2_standin/standin_stubs.h"
// After windows.h, which the stubs bring.
#include <shlwapi.h>

namespace standin {

// The comparison is exact and knows nothing of inheritance, so a class has to list each interface
// version it answers for. The macro also ends in "public:", which opens up everything after it; it
// therefore comes first in each class, and moving it down would leave the accessors above it
// private.
#define STANDIN_ANSWERS(...)                \
 protected:                                 \
  bool Answers(REFIID iid) const override { \
    for (const IID* known : {__VA_ARGS__})  \
      if (iid == *known) return true;       \
    return false;                           \
  }                                         \
                                            \
 public:

// The setter keeps the BOOL exactly as given: a host that puts 2 reads back 2, so test the field
// for nonzero rather than compare it with TRUE.
#define STANDIN_BOOL(Name, field)                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    if (!value) return E_POINTER;                              \
    *value = field;                                            \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
    field = value;                                             \
    return S_OK;                                               \
  }

// For values the host can only read, or whose setter is written out in the class. It copies by
// plain assignment without AddRef, so interface pointers need a getter of their own.
#define STANDIN_GET(Name, Type, field)                         \
  HRESULT STDMETHODCALLTYPE get_##Name(Type* value) override { \
    if (!value) return E_POINTER;                              \
    *value = field;                                            \
    return S_OK;                                               \
  }

// There is no null test here, unlike in STANDIN_GET: what a null pointer gives is up to OutString.
#define STANDIN_GET_STRING(Name, field) \
  HRESULT STDMETHODCALLTYPE get_##Name(LPWSTR* value) override { return OutString(field, value); }

// This declares the deferral field too, so a class that uses the macro has that member without
// listing it. Each GetDeferral call on one object passes the same field on, which starts out
// empty.
#define STANDIN_DEFERRAL                                                        \
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { \
    return MakeDeferral(deferral, out);                                         \
  }                                                                             \
  std::shared_ptr<DeferralState> deferral;

// Cancel is the only answer a host can give here. WebView2 hosts match a navigation's start to its
// completion by NavigationId, so the id set here has to be repeated in NavigationCompletedArgs.
class NavigationStartingArgs final : public Object<StubICoreWebView2NavigationStartingEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2NavigationStartingEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET(IsUserInitiated, BOOL, user_initiated)
  STANDIN_GET(IsRedirected, BOOL, redirected)
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_GET(NavigationId, UINT64, id)
  std::wstring uri;
  // FALSE here, while the new window, permission and external scheme arguments start as TRUE; a
  // navigation that stands for a click has to set it.
  BOOL user_initiated = FALSE;
  BOOL redirected = FALSE;
  BOOL cancel = FALSE;
  UINT64 id = 0;
};

// Built on the second interface version, which adds HttpStatusCode. Both IIDs are listed because a
// query for the first would otherwise find no match.
class NavigationCompletedArgs final
    : public Object<StubICoreWebView2NavigationCompletedEventArgs2> {
  STANDIN_ANSWERS(&IID_ICoreWebView2NavigationCompletedEventArgs,
                  &IID_ICoreWebView2NavigationCompletedEventArgs2)
  STANDIN_GET(IsSuccess, BOOL, success)
  STANDIN_GET(WebErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS, error)
  STANDIN_GET(NavigationId, UINT64, id)
  STANDIN_GET(HttpStatusCode, int, http_status)
  BOOL success = FALSE;
  // Together with success this describes a failure by default, so a navigation that worked has to
  // set its fields explicitly.
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
  int http_status = 0;
};

class NewWindowRequestedArgs final : public Object<StubICoreWebView2NewWindowRequestedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2NewWindowRequestedEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_BOOL(Handled, handled)
  STANDIN_GET(IsUserInitiated, BOOL, user_initiated)
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override {
    if (!value) return E_POINTER;
    *value = new_window.get();
    // The caller receives a reference of its own to release; without the AddRef that release would
    // use up the one new_window relies on. Null is a normal result, returned with S_OK, as long as
    // the host has put no window.
    if (*value) (*value)->AddRef();
    return S_OK;
  }
  STANDIN_DEFERRAL
  std::wstring uri;
  BOOL handled = FALSE;
  BOOL user_initiated = TRUE;
  Ref<ICoreWebView2> new_window;
};

// The text and the acceptance are separate answers: put_ResultText alone leaves accepted FALSE,
// and Accept alone leaves result_text as it was.
class ScriptDialogOpeningArgs final : public Object<StubICoreWebView2ScriptDialogOpeningEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2ScriptDialogOpeningEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET(Kind, COREWEBVIEW2_SCRIPT_DIALOG_KIND, kind)
  STANDIN_GET_STRING(Message, message)
  STANDIN_GET_STRING(DefaultText, default_text)
  STANDIN_GET_STRING(ResultText, result_text)
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR value) override {
    // A null pointer is stored as an empty string, since assigning null to a std::wstring is
    // undefined behaviour. The other string setters do the same.
    result_text = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted = TRUE;
    return S_OK;
  }
  STANDIN_DEFERRAL
  std::wstring uri, message, default_text, result_text;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  BOOL accepted = FALSE;
};

class PermissionRequestedArgs final : public Object<StubICoreWebView2PermissionRequestedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2PermissionRequestedEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET(PermissionKind, COREWEBVIEW2_PERMISSION_KIND, kind)
  STANDIN_GET(IsUserInitiated, BOOL, user_initiated)
  STANDIN_GET(State, COREWEBVIEW2_PERMISSION_STATE, state)
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  STANDIN_DEFERRAL
  std::wstring uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  BOOL user_initiated = TRUE;
  // Stays at DEFAULT unless the host puts something else, which keeps an unanswered request apart
  // from an explicit allow or deny.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2ProcessFailedEventArgs)
  STANDIN_GET(ProcessFailedKind, COREWEBVIEW2_PROCESS_FAILED_KIND, kind)
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

// Only method has a default; uri is empty until it is set.
class WebResourceRequest final : public Object<StubICoreWebView2WebResourceRequest> {
  STANDIN_ANSWERS(&IID_ICoreWebView2WebResourceRequest)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET_STRING(Method, method)
  std::wstring uri, method = L"GET";
};

// GetContent can end in three ways: refuse_content makes the call itself fail, a failing
// content_error reaches the handler later without a stream, and otherwise the handler gets body as
// a stream.
class WebResourceResponseView final : public Object<StubICoreWebView2WebResourceResponseView> {
  STANDIN_ANSWERS(&IID_ICoreWebView2WebResourceResponseView)
  STANDIN_GET(StatusCode, int, status)
  STANDIN_GET_STRING(ReasonPhrase, reason)
  HRESULT STDMETHODCALLTYPE
  GetContent(ICoreWebView2WebResourceResponseViewGetContentCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    // This returns before anything is queued, so the handler is never invoked and the caller has
    // only the return value to go by.
    if (refuse_content) {
      Log("GetContent refused (script)");
      return E_FAIL;
    }
    Log("GetContent");
    // As the runtime: the content comes later, from the message loop. A
    // redirect's content is never given (ERROR_NO_DATA, no stream).
    Ref<ICoreWebView2WebResourceResponseViewGetContentCompletedHandler> keep(handler);
    // The answer works on copies and does not capture this, so it stays valid if the view is
    // released, or its body changed, before the dispatcher runs it.
    std::string bytes = body;
    const HRESULT error = content_error;
    auto answer = [keep, bytes, error] {
      if (FAILED(error)) {
        Logf("GetContent failed 0x%08lx", static_cast<unsigned long>(error));
        keep->Invoke(error, nullptr);
        return;
      }
      // SHCreateMemStream copies the bytes and returns a stream with one reference, which is
      // released after Invoke. A handler that wants the stream for longer has to AddRef it.
      IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<UINT>(bytes.size()));
      Logf("GetContent completed bytes=%zu", bytes.size());
      keep->Invoke(stream ? S_OK : E_OUTOFMEMORY, stream);
      if (stream) stream->Release();
    };
    // Zero and negative delays both take the plain Post. The test also protects the cast: -1 as
    // unsigned would be 4294967295 ms.
    if (delay_ms > 0) {
      Logf("page: the content comes %d ms later", delay_ms);
      dispatcher->PostAfter(static_cast<unsigned>(delay_ms), answer);
    } else {
      dispatcher->Post(answer);
    }
    return S_OK;
  }
  // A plain pointer that is not owned here. It has to be set before GetContent gets as far as
  // queuing an answer.
  Dispatcher* dispatcher = nullptr;
  int delay_ms = 0;  // script: content_delay_ms
  int status = 0;
  std::wstring reason;
  std::string body;
  HRESULT content_error = S_OK;  // what GetContent's handler gets instead of the body
  bool refuse_content = false;   // GetContent itself fails
};

// Both getters call AddRef without a null test, so request and response must be set before a
// handler sees this object.
class WebResourceResponseReceivedArgs final
    : public Object<StubICoreWebView2WebResourceResponseReceivedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2WebResourceResponseReceivedEventArgs)
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
    if (!value) return E_POINTER;
    *value = request.get();
    (*value)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponseView** value) override {
    if (!value) return E_POINTER;
    *value = response.get();
    (*value)->AddRef();
    return S_OK;
  }
  Ref<WebResourceRequest> request;
  Ref<WebResourceResponseView> response;
};

class DownloadOperation final : public Object<StubICoreWebView2DownloadOperation> {
  STANDIN_ANSWERS(&IID_ICoreWebView2DownloadOperation)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET_STRING(MimeType, mime_type)
  STANDIN_GET_STRING(ContentDisposition, content_disposition)
  STANDIN_GET(TotalBytesToReceive, INT64, total_bytes)
  STANDIN_GET(BytesReceived, INT64, received_bytes)
  STANDIN_GET_STRING(ResultFilePath, result_file_path)
  STANDIN_GET(State, COREWEBVIEW2_DOWNLOAD_STATE, state)
  HRESULT STDMETHODCALLTYPE Cancel() override {
    Log("DownloadOperation Cancel");
    // Kept apart from state, because INTERRUPTED alone would not tell a host's Cancel from a
    // download set up as interrupted.
    cancelled = true;
    state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    return S_OK;
  }
  std::wstring uri, mime_type = L"application/octet-stream",
                    content_disposition = L"attachment; filename=\"standin-download.bin\"",
                    result_file_path;
  INT64 total_bytes = 0, received_bytes = 0;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  bool cancelled = false;
};

// result_file_path here is separate from the operation's field of the same name:
// put_ResultFilePath changes only this one. The operation must be set before its getter is called.
class DownloadStartingArgs final : public Object<StubICoreWebView2DownloadStartingEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2DownloadStartingEventArgs)
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** value) override {
    if (!value) return E_POINTER;
    *value = operation.get();
    (*value)->AddRef();
    return S_OK;
  }
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_BOOL(Handled, handled)
  STANDIN_GET_STRING(ResultFilePath, result_file_path)
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    result_file_path = value ? value : L"";
    return S_OK;
  }
  STANDIN_DEFERRAL
  Ref<DownloadOperation> operation;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  std::wstring result_file_path;
};

class ClientCertificateRequestedArgs final
    : public Object<StubICoreWebView2ClientCertificateRequestedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2ClientCertificateRequestedEventArgs)
  STANDIN_GET_STRING(Host, host)
  STANDIN_GET(Port, INT, port)
  STANDIN_GET(IsProxy, BOOL, is_proxy)
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_BOOL(Handled, handled)
  HRESULT STDMETHODCALLTYPE
  get_SelectedCertificate(ICoreWebView2ClientCertificate** value) override {
    if (!value) return E_POINTER;
    *value = selected.get();
    // No certificate selected is a valid state, reported as S_OK with a null pointer.
    if (*value) (*value)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  put_SelectedCertificate(ICoreWebView2ClientCertificate* value) override {
    selected = value;
    return S_OK;
  }
  STANDIN_DEFERRAL
  std::wstring host = L"127.0.0.1";
  INT port = 443;
  BOOL is_proxy = FALSE;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  Ref<ICoreWebView2ClientCertificate> selected;
};

class BasicAuthenticationResponse final
    : public Object<StubICoreWebView2BasicAuthenticationResponse> {
  STANDIN_ANSWERS(&IID_ICoreWebView2BasicAuthenticationResponse)
  STANDIN_GET_STRING(UserName, user_name)
  STANDIN_GET_STRING(Password, password)
  HRESULT STDMETHODCALLTYPE put_UserName(LPCWSTR value) override {
    user_name = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Password(LPCWSTR value) override {
    password = value ? value : L"";
    return S_OK;
  }
  std::wstring user_name, password;
};

// There is no setter for the response. The host fetches the object, which must already be set, and
// writes the user name and password into it; every call hands out the same object, so they can be
// read back through response.
class BasicAuthenticationRequestedArgs final
    : public Object<StubICoreWebView2BasicAuthenticationRequestedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2BasicAuthenticationRequestedEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET_STRING(Challenge, challenge)
  HRESULT STDMETHODCALLTYPE
  get_Response(ICoreWebView2BasicAuthenticationResponse** value) override {
    if (!value) return E_POINTER;
    *value = response.get();
    (*value)->AddRef();
    return S_OK;
  }
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_DEFERRAL
  std::wstring uri, challenge = L"Basic realm=\"standin\"";
  Ref<BasicAuthenticationResponse> response;
  BOOL cancel = FALSE;
};

class ServerCertificateErrorDetectedArgs final
    : public Object<StubICoreWebView2ServerCertificateErrorDetectedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs)
  STANDIN_GET(ErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS, error)
  STANDIN_GET_STRING(RequestUri, uri)
  STANDIN_GET(Action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION, action)
  HRESULT STDMETHODCALLTYPE
  put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION value) override {
    action = value;
    return S_OK;
  }
  STANDIN_DEFERRAL
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
  std::wstring uri;
  // DEFAULT means that the host made no choice of its own; put_Action replaces it.
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action =
      COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
};

class LaunchingExternalUriSchemeArgs final
    : public Object<StubICoreWebView2LaunchingExternalUriSchemeEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs)
  STANDIN_GET_STRING(Uri, uri)
  STANDIN_GET_STRING(InitiatingOrigin, origin)
  STANDIN_GET(IsUserInitiated, BOOL, user_initiated)
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_DEFERRAL
  std::wstring uri, origin;
  BOOL user_initiated = TRUE;
  BOOL cancel = FALSE;
};

// Cancel and Handled are independent flags: setting one leaves the other unchanged.
class ScreenCaptureStartingArgs final
    : public Object<StubICoreWebView2ScreenCaptureStartingEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2ScreenCaptureStartingEventArgs)
  STANDIN_BOOL(Cancel, cancel)
  STANDIN_BOOL(Handled, handled)
  STANDIN_DEFERRAL
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
};

// Purely informative: it has no setter and no deferral, so a handler cannot influence anything
// through it.
class BrowserProcessExitedArgs final
    : public Object<StubICoreWebView2BrowserProcessExitedEventArgs> {
  STANDIN_ANSWERS(&IID_ICoreWebView2BrowserProcessExitedEventArgs)
  STANDIN_GET(BrowserProcessExitKind, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND, kind)
  STANDIN_GET(BrowserProcessId, UINT32, pid)
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
  UINT32 pid = 0;
};

}  // namespace standin
