/*
 * Cuts an executable's path down to its folder by string work alone, without asking the file
 * system, and leaves a separator at the end.
 */
#include "host/app_dir.h"

namespace quenwick::host {

std::string AppDirFromPosixPath(const std::string& executable_path) {
  const auto slash = executable_path.rfind('/');
  if (slash == std::string::npos) return "./";
  return executable_path.substr(0, slash + 1);
}

std::string AppDirFromWindowsPath(const std::string& executable_path) {
  const auto cut = executable_path.find_last_of("\\/:");
  std::string dir = cut == std::string::npos ? std::string() : executable_path.substr(0, cut + 1);
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  if (!dir.empty() && is_separator(dir.back())) {
    const bool keep = dir.size() >= 2 && (dir[dir.size() - 2] == ':' || is_separator(dir[dir.size() - 2]));
    // Dropped because one is added below: "C:\games\quenwick.exe" is cut to "C:\games\", then
    // "C:\games", and ends as "C:\games\".
    if (!keep) dir.pop_back();
  }
  return dir + '\\';
}

}  // namespace quenwick::host
