#pragma once
// The launcher's folder, as the executable's path gives it. Both platforms'
// rules are here, so that each is tested on either.

#include <string>

namespace quenwick::host {

// POSIX: the path cut after its last "/"; "./" for a bare name.
std::string AppDirFromPosixPath(const std::string& executable_path);

// Windows: the path cut after its last "\" or ":"; a "\" that ends the cut is
// dropped unless a ":" or another "\" stands before it; then one "\" is added.
// So "C:\quenwick.exe" gives "C:\\" (a doubled separator, which Windows reads
// as one) and "C:quenwick.exe" gives "C:\". "/" counts as a separator too.
std::string AppDirFromWindowsPath(const std::string& executable_path);

}  // namespace quenwick::host

namespace quenwick {

// The launcher's folder with a trailing separator, by this platform's rules.
inline std::string AppDirFromExecutablePath(const std::string& executable_path) {
#ifdef _WIN32
  return host::AppDirFromWindowsPath(executable_path);
#else
  return host::AppDirFromPosixPath(executable_path);
#endif
}

}  // namespace quenwick
