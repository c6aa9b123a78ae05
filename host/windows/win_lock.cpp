#include "host/windows/win_lock.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/windows/win_text.h"

namespace quenwick::host {
namespace {

// The folder as the file system names it: links followed, full, long form.
std::wstring CanonicalFolder(const std::wstring& folder) {
  HANDLE handle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD size = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), 0);
    if (size >= buffer.size()) {
      buffer.resize(size + 1);
      size = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), 0);
    }
    CloseHandle(handle);
    if (size > 0 && size < buffer.size()) return std::wstring(buffer.data(), size);
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD size = GetFullPathNameW(folder.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
  if (size >= buffer.size()) {
    buffer.resize(size + 1);
    size = GetFullPathNameW(folder.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
  }
  return size > 0 && size < buffer.size() ? std::wstring(buffer.data(), size) : folder;
}

}  // namespace

std::wstring FinalFolderPath(const std::wstring& folder) {
  std::wstring path = CanonicalFolder(folder);
  // GetFinalPathNameByHandleW's \\?\C:\... and \\?\UNC\server\share: the
  // same names as a path written without the prefix.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::string FolderLockName(const std::string& folder) {
  std::wstring path = CanonicalFolder(Widen(folder));
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  // File names compare without case; the system's upper-casing is the file
  // system's own rule for that.
  CharUpperBuffW(path.data(), DWORD(path.size()));
  // FNV-1a over the UTF-16 units: a mutex name may not hold "\" and is
  // limited in length, a 64-bit digest has neither problem.
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : path) {
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (std::uint64_t(c) >> shift) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  char name[64];
  std::snprintf(name, sizeof name, "Local\\quenwick-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

FolderLock LockFolder(const std::string& folder) {
  // Never closed: the lock lives as long as the process.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(FolderLockName(folder)).c_str());
  if (mutex == nullptr) {
    // Access denied: the mutex exists, made by a launcher with other rights
    // (an elevated one) in this session. Anything else: run unlocked.
    return GetLastError() == ERROR_ACCESS_DENIED ? FolderLock::kTaken : FolderLock::kUnusable;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return FolderLock::kTaken;
  }
  return FolderLock::kHeld;
}

}  // namespace quenwick::host
