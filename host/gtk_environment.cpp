// Our own environment: what we change in it before the toolkit starts, and the
// environment the game and the files we open get instead, as we were started.

#include <string>
#include <vector>

#include "host/gtk_host_internal.h"

namespace quenwick {
namespace host {
namespace {

void SetForUsOnly(const char* name, const std::string& value) {
  if (g_getenv(name) != nullptr) return;  // the user's choice stands
  g_setenv(name, value.c_str(), TRUE);
  cache_variables_set_by_us.push_back(name);
}

}  // namespace

bool bus_disabled_by_us = false;
bool settings_in_memory_by_us = false;
bool backend_dropped_by_us = false;
std::string user_backend;
std::vector<const char*> cache_variables_set_by_us;

gchar** ChildEnvironment() {
  gchar** environment = g_get_environ();
  if (bus_disabled_by_us) environment = g_environ_unsetenv(environment, kBusVariable);
  if (settings_in_memory_by_us) environment = g_environ_unsetenv(environment, kSettingsVariable);
  if (backend_dropped_by_us) {
    environment = g_environ_setenv(environment, kBackendVariable, user_backend.c_str(), TRUE);
  }
  for (const char* name : cache_variables_set_by_us) {
    environment = g_environ_unsetenv(environment, name);
  }
  return environment;
}

void KeepCachesOffDisk() {
  static bool done = false;
  if (done) return;
  done = true;
  // Mesa 21 and later read the first, older Mesa the second.
  SetForUsOnly("MESA_SHADER_CACHE_DISABLE", "true");
  SetForUsOnly("MESA_GLSL_CACHE_DISABLE", "true");
  // GStreamer scans its plugins once and keeps what it found in a registry
  // file. The runtime folder is memory and lives as long as the session, so
  // the scan is paid once there. Without one, each run scans in memory (an
  // existing registry is still read) and writes nothing.
  if (g_getenv("GST_REGISTRY_1_0") != nullptr || g_getenv("GST_REGISTRY") != nullptr) return;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && g_path_is_absolute(runtime)) {
    gchar* registry = g_build_filename(runtime, "quenwick-gstreamer-registry.bin", nullptr);
    SetForUsOnly("GST_REGISTRY_1_0", registry);
    g_free(registry);
  } else {
    SetForUsOnly("GST_REGISTRY_UPDATE", "no");
  }
}

}  // namespace host
}  // namespace quenwick
