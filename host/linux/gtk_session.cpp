// The desktop session: the application object on the session bus, and the
// log-off question it forwards to the launcher.

#include "host/linux/gtk_host_internal.h"

namespace quenwick {
namespace host {
namespace {

constexpr char kApplicationId[] = "org.quenwick.Quenwick";

}  // namespace
}  // namespace host

void GtkHost::StartSession() {
  if (!host::SessionBusAvailable()) return;
  app_ = gtk_application_new(host::kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_object_set(app_, "register-session", TRUE, nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // Without the session we only lose the log-off question.
    g_clear_error(&error);
    g_clear_object(&app_);
    return;
  }
  query_end_handler_ = g_signal_connect(app_, "query-end", G_CALLBACK(&GtkHost::OnQueryEnd), this);
  gtk_application_add_window(app_, window_);
}

void GtkHost::OnQueryEnd(GtkApplication* app, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  bool consent = true;
  self->Guard([&] {
    if (self->events_ != nullptr) consent = self->events_->OnQueryEndSession();
  });
  if (self->inhibit_cookie_ != 0) {
    gtk_application_uninhibit(app, self->inhibit_cookie_);
    self->inhibit_cookie_ = 0;
  }
  // An inhibitor taken while the question is out is how GTK withholds consent.
  if (!consent) {
    self->inhibit_cookie_ = gtk_application_inhibit(
        app, self->window_, GTK_APPLICATION_INHIBIT_LOGOUT, self->title_.c_str());
  }
}

}  // namespace quenwick
