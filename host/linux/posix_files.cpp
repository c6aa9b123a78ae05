/*
 * Answers file questions without throwing on a failed lookup, which gives a fallback path or false
 * instead.
 */
#include "host/linux/posix_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace quenwick::host {

std::string ExecutablePath(const char* argv0) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return exe.string();
  // A std::string must not be built from a null pointer.
  return argv0 != nullptr ? argv0 : "";
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quenwick::host
