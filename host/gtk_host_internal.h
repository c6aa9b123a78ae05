#pragma once
// What the GTK host's own files share: the environment variables we change for
// ourselves, the timer record and the guard around callbacks. For GtkHost's files only.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "host/gtk_host.h"

namespace quenwick {
namespace host {

inline constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr char kSettingsVariable[] = "GSETTINGS_BACKEND";
inline constexpr char kBackendVariable[] = "GDK_BACKEND";

// What we changed in our own environment (defined in gtk_environment.cpp).
// ChildEnvironment and OpenFile's launch context undo every one of them, and a
// display that does not open puts them back: a new one needs all three.
extern bool bus_disabled_by_us;
extern bool settings_in_memory_by_us;
extern bool backend_dropped_by_us;
extern std::string user_backend;  // GDK_BACKEND as we found it, when we dropped it
// The variables KeepCachesOffDisk set; the game does not get them.
extern std::vector<const char*> cache_variables_set_by_us;

// Only a bus that is already there: GLib would otherwise autolaunch one
// through dbus-launch, which outlives us.
bool SessionBusAvailable();

// Our environment as the game should see it: as we were started.
gchar** ChildEnvironment();

// The browser's libraries keep caches below the cache folder, and the web
// processes inherit our environment: without this an advertisement leaves a
// shader cache and a GStreamer registry behind (Mesa even takes the home of
// the passwd entry, not $HOME, when XDG_CACHE_HOME is unset).
void KeepCachesOffDisk();

}  // namespace host

struct GtkHost::Timer {
  GtkHost* host;
  TimerId id;
  std::function<void()> tick;
  guint source = 0;
};

template <typename F>
void GtkHost::Guard(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& error) {
    ReportQuietly(error.what());
  } catch (...) {
    ReportQuietly("Unknown exception");
  }
}

}  // namespace quenwick
