// The desktop session: the application object on the session bus, and the
// log-off question it forwards to the launcher.

#include "host/linux/gtk_host_internal.h"

namespace quenwick {
namespace host {
namespace {

constexpr char kApplicationId[] = "org.quenwick.Quenwick";
// What the session manager tells its registered clients. GTK answers them,
// but it ends only an application run by g_application_run, and our loop is
// our own: its end of the session is one we have to see for ourselves.
constexpr char kSessionManager[] = "org.gnome.SessionManager";
constexpr char kClientInterface[] = "org.gnome.SessionManager.ClientPrivate";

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
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    session_signals_ = g_dbus_connection_signal_subscribe(
        bus, host::kSessionManager, host::kClientInterface, nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &GtkHost::OnSessionSignal, this, nullptr);
  }
  gtk_application_add_window(app_, window_);
}

void GtkHost::OnSessionSignal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                              const gchar* signal, GVariant*, gpointer data) {
  // EndSession: the session ends now; Stop: the manager wants us gone.
  // CancelEndSession needs nothing: the launcher went on all along.
  if (g_strcmp0(signal, "EndSession") != 0 && g_strcmp0(signal, "Stop") != 0) return;
  auto* self = static_cast<GtkHost*>(data);
  if (self->terminated_) return;
  self->Guard([self] {
    if (self->events_ != nullptr) self->events_->OnSessionEnd();
  });
  self->terminated_ = true;
  // GTK answers EndSession from the same message: its answer leaves first.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  if (self->end_at_once_) self->end_at_once_();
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
