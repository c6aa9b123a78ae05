#pragma once
// File questions asked both with and without the toolkit.

#include <string>

namespace quenwick::host {

// The running executable's full path (/proc/self/exe), else `argv0` as given
// (or empty).
std::string ExecutablePath(const char* argv0);

// True for a regular file, after following links; false for an empty path.
// Relative paths are taken from the current directory.
bool IsRegularFile(const std::string& path);

}  // namespace quenwick::host
