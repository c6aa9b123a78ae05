#include "host/gtk_browser.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/webkit_library.h"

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
  // The address of the load that failed last, until that load finishes.
  std::string failed_uri;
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

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                               gpointer data) {
    static_cast<Impl*>(data)->failed_uri = failing_uri != nullptr ? failing_uri : "";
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
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<Impl*>(data);
    // A load cut short by the web process's end is no completion.
    if (self->web_process_gone) return;
    std::string finished = std::move(self->failed_uri);
    self->failed_uri.clear();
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
  const WebKitApi& webkit = WebKit();
  WebKitWebsiteDataManager* data = webkit.website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit.web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  impl_->view = GTK_WIDGET(
      g_object_ref_sink(g_object_new(webkit.web_view_get_type(), "web-context", context, nullptr)));
  g_object_unref(context);
  impl_->load_changed_handler =
      g_signal_connect(impl_->view, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), impl_.get());
  impl_->load_failed_handler =
      g_signal_connect(impl_->view, "load-failed", G_CALLBACK(&Impl::OnLoadFailed), impl_.get());
  impl_->terminated_handler =
      g_signal_connect(impl_->view, "web-process-terminated",
                       G_CALLBACK(&Impl::OnWebProcessTerminated), impl_.get());
}

GtkBrowser::~GtkBrowser() {
  for (gulong handler :
       {impl_->load_changed_handler, impl_->load_failed_handler, impl_->terminated_handler}) {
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

void GtkBrowser::Navigate(const std::string& url) {
  impl_->navigated = true;
  // An empty page asked for as the page itself is reported like any other.
  if (url == kBlank) impl_->warming = false;
  WebKit().web_view_load_uri(reinterpret_cast<WebKitWebView*>(impl_->view), url.c_str());
}

}  // namespace quenwick::host
