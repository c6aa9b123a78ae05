// Files and the shell: file tests, the working folder, and opening the game
// or a file with the environment we were started with.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/linux/gtk_host_internal.h"
#include "host/linux/posix_files.h"
#include "host/linux/posix_spawn.h"

namespace quenwick {
namespace host {
namespace {

void ReapChild(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace
}  // namespace host

bool GtkHost::IsRegularFile(const std::string& path) { return host::IsRegularFile(path); }

void GtkHost::ChangeDirectory(const std::string& path) {
  if (chdir(path.c_str()) != 0) {
    const int error = errno;
    throw HostError("Cannot change directory to \"" + path + "\": " + std::strerror(error));
  }
}

void GtkHost::OpenFile(const std::string& path) {
  // Failures are not reported: the launcher ends all the same.
  if (!IsRegularFile(path)) return;
  if (host::IsExecutableFile(path)) {
    gchar** environment = host::ChildEnvironment();
    const pid_t pid = host::SpawnDetached(path, environment);
    g_strfreev(environment);
    // Reaped while we live; the watch needs nothing of the host.
    if (pid > 0) g_child_watch_add(pid, &host::ReapChild, nullptr);
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GAppLaunchContext* context = g_app_launch_context_new();
  host::ForEachChangedVariable([context](const char* name, const char* as_started) {
    if (as_started != nullptr) {
      g_app_launch_context_setenv(context, name, as_started);
    } else {
      g_app_launch_context_unsetenv(context, name);
    }
  });
  g_app_info_launch_default_for_uri(uri, context, nullptr);
  g_object_unref(context);
  g_free(uri);
}

}  // namespace quenwick
