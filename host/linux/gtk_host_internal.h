#pragma once
// What the GTK host's own files share: the environment variables we change for
// ourselves, the timer record and the guard around callbacks. For GtkHost's files only.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "host/linux/gtk_host.h"

namespace quenwick {
namespace host {

inline constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr char kSettingsVariable[] = "GSETTINGS_BACKEND";
inline constexpr char kBackendVariable[] = "GDK_BACKEND";

// Changes to our own environment, for us only (gtk_environment.cpp): each
// variable's value as we were started is remembered, and the game, the files
// we open and the road without a display get it back.
void SetForUs(const char* name, const std::string& value);
void UnsetForUs(const char* name);
// SetForUs only where the user has not chosen: their choice stands.
void SetIfUnset(const char* name, const std::string& value);
// Calls `undo` with each variable we changed and its value as we were started
// (null: it was not set).
void ForEachChangedVariable(
    const std::function<void(const char* name, const char* as_started)>& undo);
// Puts every changed variable back as it was, for our own process.
void RestoreEnvironment();

// Only a bus that is already there: GLib would otherwise autolaunch one
// through dbus-launch, which outlives us.
bool SessionBusAvailable();

// Our environment as the game should see it: as we were started. Free it
// with g_strfreev.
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
