#include "host/windows/win_files.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/windows/win_text.h"

namespace quenwick::host {
namespace {

bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The attributes of what a link points at: the target opened for nothing but
// its attributes (a folder needs backup semantics to be opened at all).
bool TargetIsFile(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return ok && !IsFolder(info.dwFileAttributes);
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A read-only file: its attribute cleared and the file deleted through one
// handle, so that what changes is what was looked at. The attribute is the
// file's, not its name's: a file with other names too (a hard link, which
// anyone may make to a file of theirs) would change under every one of them,
// so such a file stays, read-only.
bool RemoveReadOnlyFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool removed = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1 &&
      !IsLink(info.dwFileAttributes) && !IsFolder(info.dwFileAttributes)) {
    // Times of 0 stay as they are; attributes of 0 would too, hence NORMAL.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    removed =
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) &&
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(file);  // the file goes with its last handle
  return removed;
}

// Removes an entry that is no folder to walk: a link of either kind, itself
// (RemoveDirectoryW for one to a folder, DeleteFileW for one to a file), or a
// file, read-only or not (RemoveReadOnlyFile).
bool RemoveEntry(const std::wstring& path, DWORD attributes) {
  if (IsFolder(attributes)) return RemoveDirectoryW(path.c_str()) != 0;
  if (DeleteFileW(path.c_str())) return true;
  if (IsLink(attributes) || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
  return RemoveReadOnlyFile(path);
}

}  // namespace

bool RemoveTreeWithoutFollowingLinks(const std::wstring& path) {
  // The folder itself, not what a link in its place points at; listing access
  // so that the open takes part in sharing and nobody can rename or delete
  // the folder (and put a link in its place) while it is held.
  HANDLE folder =
      CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || RemoveEntry(path, attributes);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info) || IsLink(info.dwFileAttributes) ||
      !IsFolder(info.dwFileAttributes)) {
    CloseHandle(folder);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && RemoveEntry(path, attributes);
  }
  bool all = true;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring entry = path + L"\\" + found.cFileName;
      // The listing's attributes are the entry's own: a link shows as one.
      if (IsFolder(found.dwFileAttributes) && !IsLink(found.dwFileAttributes)) {
        all = RemoveTreeWithoutFollowingLinks(entry) && all;
      } else {
        all = RemoveEntry(entry, found.dwFileAttributes) && all;
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  CloseHandle(folder);
  // Swapped for a link only now, it is that link that goes.
  return RemoveDirectoryW(path.c_str()) != 0 && all;
}

std::string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (size == 0) return {};
    if (size < buffer.size()) return Narrow(std::wstring_view(buffer.data(), size));
    buffer.resize(buffer.size() * 2);  // a long path (\\?\ or long-path aware)
  }
}

bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return TargetIsFile(wide);
    return !IsFolder(attributes);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH) {
    return false;
  }
  // Access denied or a sharing violation on the entry itself: its folder's
  // listing still knows what it is.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return !IsFolder(found.dwFileAttributes);
}

void ChangeDirectory(const std::string& path) {
  if (!SetCurrentDirectoryW(Widen(path).c_str())) {
    throw HostError("Cannot change the directory to \"" + path + "\". " +
                    SystemMessage(GetLastError()));
  }
}

void OpenFile(const std::string& path) {
  const std::wstring file = Widen(path);
  // The launcher's folder, which the caller has made current.
  std::vector<wchar_t> folder(MAX_PATH);
  DWORD size = GetCurrentDirectoryW(DWORD(folder.size()), folder.data());
  if (size >= folder.size()) {
    folder.resize(size + 1);
    size = GetCurrentDirectoryW(DWORD(folder.size()), folder.data());
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the launcher ends right after, so the shell must have done its
  // work when this returns. NO_UI: a file the shell cannot open is not
  // reported, by us or by a dialog of the shell's.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = L"";
  info.lpDirectory = size > 0 ? folder.data() : nullptr;
  info.nShow = SW_SHOWDEFAULT;
  if (ShellExecuteExW(&info) && info.hProcess != nullptr) CloseHandle(info.hProcess);
}

void FailCriticalErrorsOnThisThread() {
  // SetErrorMode would set the process's mode, which every child inherits:
  // the game would start failing its own critical errors.
  SetThreadErrorMode(GetThreadErrorMode() | SEM_FAILCRITICALERRORS, nullptr);
}

}  // namespace quenwick::host
