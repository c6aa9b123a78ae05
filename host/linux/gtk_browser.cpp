#include "host/linux/gtk_browser.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/linux/webkit_library.h"
#include "host/page_address.h"
#include "host/trace.h"

namespace quenwick::host {
namespace {

// WebKit and the libraries under it cost tens of milliseconds and megabytes to
// load, and a run that goes straight to the game never needs them. So the
// binary is not linked against WebKit: the few entry points used here are
// looked up when the first browser is made. The headers still give the types.
struct WebKitApi {
  decltype(&webkit_website_data_manager_new_ephemeral) website_data_manager_new_ephemeral;
  decltype(&webkit_web_context_new_with_website_data_manager)
      web_context_new_with_website_data_manager;
  decltype(&webkit_web_view_get_type) web_view_get_type;
  decltype(&webkit_web_view_load_uri) web_view_load_uri;
  decltype(&webkit_web_view_get_main_resource) web_view_get_main_resource;
  decltype(&webkit_web_view_get_uri) web_view_get_uri;
  decltype(&webkit_web_resource_get_data) web_resource_get_data;
  decltype(&webkit_web_resource_get_data_finish) web_resource_get_data_finish;
  // What the page may do, and the refusals.
  decltype(&webkit_settings_get_type) settings_get_type;
  decltype(&webkit_policy_error_quark) policy_error_quark;
  decltype(&webkit_policy_decision_use) policy_decision_use;
  decltype(&webkit_policy_decision_ignore) policy_decision_ignore;
  decltype(&webkit_navigation_policy_decision_get_navigation_action)
      navigation_policy_decision_get_navigation_action;
  decltype(&webkit_navigation_action_get_request) navigation_action_get_request;
  decltype(&webkit_uri_request_get_uri) uri_request_get_uri;
  decltype(&webkit_response_policy_decision_get_response) response_policy_decision_get_response;
  decltype(&webkit_response_policy_decision_is_mime_type_supported)
      response_policy_decision_is_mime_type_supported;
  decltype(&webkit_uri_response_get_http_headers) uri_response_get_http_headers;
  decltype(&::soup_message_headers_get_one) message_headers_get_one;
  decltype(&webkit_download_cancel) download_cancel;
  decltype(&webkit_script_dialog_get_dialog_type) script_dialog_get_dialog_type;
  decltype(&webkit_script_dialog_confirm_set_confirmed) script_dialog_confirm_set_confirmed;
  decltype(&webkit_file_chooser_request_cancel) file_chooser_request_cancel;
  decltype(&webkit_color_chooser_request_cancel) color_chooser_request_cancel;
  decltype(&webkit_permission_request_deny) permission_request_deny;
  decltype(&webkit_authentication_request_cancel) authentication_request_cancel;
};

constexpr char kBlank[] = "about:blank";

template <typename T>
void Bind(void* library, const char* name, T& function) {
  function = reinterpret_cast<T>(dlsym(library, name));
  if (function == nullptr) {
    throw HostError(std::string("the library lacks ") + name);
  }
}

WebKitApi BindAll(void* library) {
  WebKitApi loaded{};
  Bind(library, "webkit_website_data_manager_new_ephemeral",
       loaded.website_data_manager_new_ephemeral);
  Bind(library, "webkit_web_context_new_with_website_data_manager",
       loaded.web_context_new_with_website_data_manager);
  Bind(library, "webkit_web_view_get_type", loaded.web_view_get_type);
  Bind(library, "webkit_web_view_load_uri", loaded.web_view_load_uri);
  Bind(library, "webkit_web_view_get_main_resource", loaded.web_view_get_main_resource);
  Bind(library, "webkit_web_view_get_uri", loaded.web_view_get_uri);
  Bind(library, "webkit_web_resource_get_data", loaded.web_resource_get_data);
  Bind(library, "webkit_web_resource_get_data_finish", loaded.web_resource_get_data_finish);
  Bind(library, "webkit_settings_get_type", loaded.settings_get_type);
  Bind(library, "webkit_policy_error_quark", loaded.policy_error_quark);
  Bind(library, "webkit_policy_decision_use", loaded.policy_decision_use);
  Bind(library, "webkit_policy_decision_ignore", loaded.policy_decision_ignore);
  Bind(library, "webkit_navigation_policy_decision_get_navigation_action",
       loaded.navigation_policy_decision_get_navigation_action);
  Bind(library, "webkit_navigation_action_get_request", loaded.navigation_action_get_request);
  Bind(library, "webkit_uri_request_get_uri", loaded.uri_request_get_uri);
  Bind(library, "webkit_response_policy_decision_get_response",
       loaded.response_policy_decision_get_response);
  Bind(library, "webkit_response_policy_decision_is_mime_type_supported",
       loaded.response_policy_decision_is_mime_type_supported);
  Bind(library, "webkit_uri_response_get_http_headers", loaded.uri_response_get_http_headers);
  // libsoup is WebKit's own dependency (2.4 under 4.0, 3 under 4.1, with the
  // same call): a handle's lookup searches the libraries it brought in.
  Bind(library, "soup_message_headers_get_one", loaded.message_headers_get_one);
  Bind(library, "webkit_download_cancel", loaded.download_cancel);
  Bind(library, "webkit_script_dialog_get_dialog_type", loaded.script_dialog_get_dialog_type);
  Bind(library, "webkit_script_dialog_confirm_set_confirmed",
       loaded.script_dialog_confirm_set_confirmed);
  Bind(library, "webkit_file_chooser_request_cancel", loaded.file_chooser_request_cancel);
  Bind(library, "webkit_color_chooser_request_cancel", loaded.color_chooser_request_cancel);
  Bind(library, "webkit_permission_request_deny", loaded.permission_request_deny);
  Bind(library, "webkit_authentication_request_cancel", loaded.authentication_request_cancel);
  return loaded;
}

// Loads WebKit on first use, from the first library in kWebKitLibraries that
// loads and has every entry point; throws HostError with each one's reason
// when none does, and then again on every call without trying again.
const WebKitApi& WebKit() {
  static std::string failure;
  static std::optional<WebKitApi> api;
  if (api.has_value()) return *api;
  if (!failure.empty()) throw HostError(failure);
  std::string reasons;
  for (const char* name : kWebKitLibraries) {
    // Kept loaded for the life of the process, as linking would have; a
    // library without our entry points is kept too, since unloading WebKit
    // after its constructors ran is not safe. Lazy binding: most of WebKit's
    // symbols are never called by a launcher.
    void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      reasons += std::string(reasons.empty() ? "" : "; ") + (reason ? reason : name);
      continue;
    }
    try {
      api.emplace(BindAll(library));
      return *api;
    } catch (const HostError& error) {
      reasons += std::string(reasons.empty() ? "" : "; ") + name + ": " + error.what();
    }
  }
  failure = "cannot load the browser: " + reasons;
  throw HostError(failure);
}

// The launcher's own navigation to a file: page that tavro.ini names: the one
// file: navigation the view lets through (IsWebAddress says the rest).
struct NavigationGate {
  bool own_file_pending = false;
};

// Content-Disposition: attachment asks for a download whatever the type.
bool IsAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = WebKit().uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* disposition = WebKit().message_headers_get_one(headers, "Content-Disposition");
  if (disposition == nullptr) return false;
  while (*disposition == ' ' || *disposition == '\t') ++disposition;
  return g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// The page is untrusted content in a kiosk window: it shows itself and nothing
// else. Every signal below would otherwise open a window or a dialog that can
// outlive or block the launcher, or write a file. Connected with no data and
// never disconnected: they need nothing of ours.
namespace refuse {

gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  auto* gate = static_cast<NavigationGate*>(data);
  const WebKitApi& webkit = WebKit();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit.navigation_policy_decision_get_navigation_action(
          reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
      WebKitURIRequest* request =
          action != nullptr ? webkit.navigation_action_get_request(action) : nullptr;
      const char* uri = request != nullptr ? webkit.uri_request_get_uri(request) : nullptr;
      // The page itself never goes to a file: address (its frames neither);
      // only the launcher's navigation to its local page does, once. What
      // that page loads for itself (pictures, styles) comes from its folder
      // as WebKit allows a file: page.
      bool own_file = false;
      if (uri != nullptr && IsFileAddress(uri) && gate->own_file_pending) {
        gate->own_file_pending = false;
        own_file = true;
      }
      if (own_file || (uri != nullptr && IsWebAddress(uri))) {
        webkit.policy_decision_use(decision);
      } else {
        webkit.policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit.policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the view cannot show it would download: refused instead.
      auto* response_decision = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
      WebKitURIResponse* response = webkit.response_policy_decision_get_response(response_decision);
      if (webkit.response_policy_decision_is_mime_type_supported(response_decision) &&
          (response == nullptr || !IsAttachment(response))) {
        webkit.policy_decision_use(decision);
      } else {
        webkit.policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  webkit.policy_decision_ignore(decision);
  return TRUE;
}

// Whatever started it (a download link, a blob: or data: address, the
// context menu): cancelled before a file name is chosen.
gboolean DecideDestination(WebKitDownload* download, gchar*, gpointer) {
  WebKit().download_cancel(download);
  return TRUE;
}

void DownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&DecideDestination), nullptr);
  WebKit().download_cancel(download);
}

// Handled, and nothing shown: the page's call returns at once.
gboolean Handled(WebKitWebView*, gpointer) { return TRUE; }

gboolean Print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean ScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Not kept: the dialog is answered when this returns. An alert returns at
  // once; a prompt answers null, as its text is never set.
  switch (WebKit().script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      WebKit().script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Leaving is what happens to a page that asks nobody.
      WebKit().script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean FileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  WebKit().file_chooser_request_cancel(request);
  return TRUE;
}

gboolean ColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
  WebKit().color_chooser_request_cancel(request);
  return TRUE;
}

gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                     gpointer) {
  return TRUE;
}

gboolean Permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  WebKit().permission_request_deny(request);
  return TRUE;
}

gboolean Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  WebKit().authentication_request_cancel(request);
  return TRUE;
}

GtkWidget* Create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean Notification(WebKitWebView*, WebKitNotification*, gpointer) { return TRUE; }

}  // namespace refuse

}  // namespace

struct GtkBrowser::Impl {
  // One finished load whose bytes may still be on their way.
  struct PendingCompletion {
    Impl* owner;  // null once the browser is gone
    GCancellable* cancellable;
    bool done = false;
    std::optional<std::string> bytes;
  };

  Completion on_complete;
  Gone on_gone;
  GtkWidget* view = nullptr;
  NavigationGate gate;
  gulong policy_handler = 0;
  gulong load_changed_handler = 0;
  gulong load_failed_handler = 0;
  gulong terminated_handler = 0;
  // The web process ended: nothing it still reports is a page of ours.
  bool web_process_gone = false;
  // A page's completion has been handed out (the warm-up page's is not).
  bool reported_page = false;
  // The empty page of Prewarm is loading; its completion is not reported.
  bool warming = false;
  bool navigated = false;
#ifdef QUENWICK_TRACE
  bool drawn = false;  // the view drew after the navigation
#endif
  // The address of the load that failed last, until that load finishes.
  std::string failed_uri;
  // The load that is finishing was refused (a download): the page is unchanged.
  bool refused = false;
  std::deque<PendingCompletion*> queue;

  // Hands out every completion at the head of the queue whose bytes are in.
  // Pops before calling out: the handler may handle events and re-enter here.
  void Deliver() {
    while (!queue.empty() && queue.front()->done) {
      PendingCompletion* head = queue.front();
      queue.pop_front();
      std::optional<std::string> bytes = std::move(head->bytes);
      g_object_unref(head->cancellable);
      delete head;
      on_complete(std::move(bytes));
    }
  }

  static void OnData(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCompletion*>(data);
    gsize length = 0;
    GError* error = nullptr;
    guchar* bytes = WebKit().web_resource_get_data_finish(
        reinterpret_cast<WebKitWebResource*>(source), result, &length, &error);
    if (pending->owner == nullptr) {
      // The browser was destroyed meanwhile; the request was cancelled.
      g_free(bytes);
      g_clear_error(&error);
      g_object_unref(pending->cancellable);
      delete pending;
      return;
    }
    if (bytes != nullptr) {
      pending->bytes.emplace(reinterpret_cast<const char*>(bytes), length);
    }
    g_free(bytes);
    g_clear_error(&error);
    pending->done = true;
    pending->owner->Deliver();
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->failed_uri = failing_uri != nullptr ? failing_uri : "";
    // A response we refused ends its load like this; the page stays as it was.
    self->refused = error != nullptr && error->domain == WebKit().policy_error_quark() &&
                    error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
    return FALSE;  // the view still shows its error page, as without us
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->web_process_gone) return;
    self->web_process_gone = true;
    // After a page was shown its time-outs end it; before, nothing would.
    if (self->reported_page) return;
    self->on_gone(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                      ? "the browser's web process ran out of memory"
                      : "the browser's web process could not start or ended");
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Trace(event == WEBKIT_LOAD_STARTED     ? "browser: load started"
          : event == WEBKIT_LOAD_COMMITTED ? "browser: load committed"
          : event == WEBKIT_LOAD_FINISHED  ? "browser: load finished"
                                           : "browser: load redirected");
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<Impl*>(data);
    std::string finished = std::move(self->failed_uri);
    self->failed_uri.clear();
    const bool refused = std::exchange(self->refused, false);
    if (refused || self->web_process_gone) return;
    if (finished.empty()) {
      const char* uri = WebKit().web_view_get_uri(view);
      finished = uri != nullptr ? uri : "";
    }
    // The warm-up page ends, loaded or cancelled by the first real page.
    if (self->warming && finished == kBlank) {
      self->warming = false;
      return;
    }
    self->reported_page = true;
    auto* pending = new PendingCompletion{self, g_cancellable_new(), false, std::nullopt};
    self->queue.push_back(pending);
    WebKitWebResource* resource = WebKit().web_view_get_main_resource(view);
    if (resource == nullptr) {
      pending->done = true;
      self->Deliver();
      return;
    }
    WebKit().web_resource_get_data(resource, pending->cancellable, &Impl::OnData, pending);
  }
};

GtkBrowser::GtkBrowser(Completion on_complete, Gone on_gone) : impl_(std::make_unique<Impl>()) {
  impl_->on_complete = std::move(on_complete);
  impl_->on_gone = std::move(on_gone);
  Trace("browser: loading WebKit");
  const WebKitApi& webkit = WebKit();
  Trace("browser: WebKit loaded");
  WebKitWebsiteDataManager* data = webkit.website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit.web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(context, "download-started", G_CALLBACK(&refuse::DownloadStarted), nullptr);
  // No developer tools, no console on our stdout, no fullscreen (the window
  // keeps its frame, place and size), no windows opened by script.
  GObject* settings =
      G_OBJECT(g_object_new(webkit.settings_get_type(), "enable-developer-extras", FALSE,
                            "enable-write-console-messages-to-stdout", FALSE, "enable-fullscreen",
                            FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr));
  Trace("browser: context made");
  impl_->view = GTK_WIDGET(g_object_ref_sink(g_object_new(webkit.web_view_get_type(), "web-context",
                                                          context, "settings", settings, nullptr)));
  g_object_unref(settings);
  g_object_unref(context);
  Trace("browser: view made");
  const std::pair<const char*, GCallback> refusals[] = {
      {"print", G_CALLBACK(&refuse::Print)},
      {"script-dialog", G_CALLBACK(&refuse::ScriptDialog)},
      {"run-file-chooser", G_CALLBACK(&refuse::FileChooser)},
      {"run-color-chooser", G_CALLBACK(&refuse::ColorChooser)},
      {"context-menu", G_CALLBACK(&refuse::ContextMenu)},
      {"enter-fullscreen", G_CALLBACK(&refuse::Handled)},
      {"permission-request", G_CALLBACK(&refuse::Permission)},
      {"authenticate", G_CALLBACK(&refuse::Authenticate)},
      {"create", G_CALLBACK(&refuse::Create)},
      {"show-notification", G_CALLBACK(&refuse::Notification)},
  };
  for (const auto& [signal, handler] : refusals) {
    g_signal_connect(impl_->view, signal, handler, nullptr);
  }
  impl_->policy_handler = g_signal_connect(impl_->view, "decide-policy",
                                           G_CALLBACK(&refuse::DecidePolicy), &impl_->gate);
  impl_->load_changed_handler =
      g_signal_connect(impl_->view, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), impl_.get());
  impl_->load_failed_handler =
      g_signal_connect(impl_->view, "load-failed", G_CALLBACK(&Impl::OnLoadFailed), impl_.get());
  impl_->terminated_handler =
      g_signal_connect(impl_->view, "web-process-terminated",
                       G_CALLBACK(&Impl::OnWebProcessTerminated), impl_.get());
#ifdef QUENWICK_TRACE
  // The view's first draw in the window after the launcher's own navigation
  // (its content may still be the empty page before it).
  g_signal_connect_after(impl_->view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
                           auto* self = static_cast<Impl*>(data);
                           if (self->navigated && !self->drawn) {
                             self->drawn = true;
                             Trace("browser: view drawn after the navigation");
                           }
                           return FALSE;
                         }),
                         impl_.get());
#endif
}

GtkBrowser::~GtkBrowser() {
  for (gulong handler : {impl_->policy_handler, impl_->load_changed_handler,
                         impl_->load_failed_handler, impl_->terminated_handler}) {
    if (g_signal_handler_is_connected(impl_->view, handler)) {
      g_signal_handler_disconnect(impl_->view, handler);
    }
  }
  for (Impl::PendingCompletion* pending : impl_->queue) {
    if (pending->done) {
      g_object_unref(pending->cancellable);
      delete pending;
    } else {
      // OnData still runs, with a cancelled result, and frees it.
      pending->owner = nullptr;
      g_cancellable_cancel(pending->cancellable);
    }
  }
  impl_->queue.clear();
  g_object_unref(impl_->view);
}

GtkWidget* GtkBrowser::widget() const { return impl_->view; }

void GtkBrowser::Prewarm() {
  if (impl_->navigated || impl_->warming) return;
  impl_->warming = true;
  WebKit().web_view_load_uri(reinterpret_cast<WebKitWebView*>(impl_->view), kBlank);
}

void GtkBrowser::Navigate(const std::string& url, bool local_file) {
  impl_->navigated = true;
  impl_->gate.own_file_pending = local_file && IsFileAddress(url);
  // An empty page asked for as the page itself is reported like any other.
  if (url == kBlank) impl_->warming = false;
  Trace("browser: load_uri");
  WebKit().web_view_load_uri(reinterpret_cast<WebKitWebView*>(impl_->view), url.c_str());
  Trace("browser: load_uri returned");
}

}  // namespace quenwick::host
