// Reading tavro.ini on Windows: the options format's one touch of the file system.

#include <windows.h>

#include "host/windows/win_text.h"
#include "options/options.h"

namespace quenwick {
namespace {

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::vector<std::string>> LoadOptionLines(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // FILE_SHARE_READ alone: others may read along, but a program that holds the
  // file open for writing makes this fail (ERROR_SHARING_VIOLATION), and none
  // can start writing while we read. A folder fails here too, for want of
  // FILE_FLAG_BACKUP_SEMANTICS.
  const ScopedHandle file(CreateFileW(host::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }

  std::string bytes;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    if (got > kMaxOptionFileBytes - bytes.size()) return std::nullopt;
    bytes.append(buffer, got);
  }
  return SplitOptionLines(DecodeOptionBytes(bytes));
}

}  // namespace quenwick
