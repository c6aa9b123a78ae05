// Our own environment: what we change in it before the toolkit starts, and the
// environment the game and the files we open get instead, as we were started.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/gtk_host_internal.h"

namespace quenwick {
namespace host {
namespace {

// Every variable we changed, once, with its value as we were started
// (nullopt: it was not set).
std::vector<std::pair<std::string, std::optional<std::string>>> changed;

void Remember(const char* name) {
  for (const auto& [known, value] : changed) {
    if (known == name) return;
  }
  const char* value = g_getenv(name);
  changed.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace

void SetIfUnset(const char* name, const std::string& value) {
  if (g_getenv(name) == nullptr) SetForUs(name, value);
}

void SetForUs(const char* name, const std::string& value) {
  Remember(name);
  g_setenv(name, value.c_str(), TRUE);
}

void UnsetForUs(const char* name) {
  Remember(name);
  g_unsetenv(name);
}

void ForEachChangedVariable(
    const std::function<void(const char* name, const char* as_started)>& undo) {
  for (const auto& [name, value] : changed) undo(name.c_str(), value ? value->c_str() : nullptr);
}

void RestoreEnvironment() {
  ForEachChangedVariable([](const char* name, const char* as_started) {
    if (as_started != nullptr) {
      g_setenv(name, as_started, TRUE);
    } else {
      g_unsetenv(name);
    }
  });
  changed.clear();
}

gchar** ChildEnvironment() {
  gchar** environment = g_get_environ();
  ForEachChangedVariable([&environment](const char* name, const char* as_started) {
    environment = as_started != nullptr ? g_environ_setenv(environment, name, as_started, TRUE)
                                        : g_environ_unsetenv(environment, name);
  });
  return environment;
}

void KeepCachesOffDisk() {
  static bool done = false;
  if (done) return;
  done = true;
  // Mesa 21 and later read the first, older Mesa the second.
  SetIfUnset("MESA_SHADER_CACHE_DISABLE", "true");
  SetIfUnset("MESA_GLSL_CACHE_DISABLE", "true");
  // GStreamer scans its plugins once and keeps what it found in a registry
  // file. The runtime folder is memory and lives as long as the session, so
  // the scan is paid once there. Without one, each run scans in memory (an
  // existing registry is still read) and writes nothing.
  if (g_getenv("GST_REGISTRY_1_0") != nullptr || g_getenv("GST_REGISTRY") != nullptr) return;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && g_path_is_absolute(runtime)) {
    gchar* registry = g_build_filename(runtime, "quenwick-gstreamer-registry.bin", nullptr);
    SetIfUnset("GST_REGISTRY_1_0", registry);
    g_free(registry);
  } else {
    SetIfUnset("GST_REGISTRY_UPDATE", "no");
  }
}

}  // namespace host
}  // namespace quenwick
