// The game the Wine runs open: a Windows GUI program that shows nothing and
// appends one line to a log, then exits with 0. The line is UTF-8, its fields
// separated by tabs:
//
//   command line <TAB> current folder <TAB> own path <TAB> process id <TAB> start, ns since 1970
//     <TAB> error mode <TAB> the process's creation, ns since 1970
//
// The error mode is the process's (GetErrorMode), in decimal: what it got
// from the program that started it. The creation is when the launcher's call
// made the process, before the system had loaded it.
//
// The log is the file that QUENWICK_WINE_GAME_LOG names (a Windows path); a
// game that did not get that variable writes game-no-env.log beside itself,
// so that a test can tell a lost environment from a game never started.

#include <windows.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring CurrentFolder() {
  std::wstring folder(32768, L'\0');
  const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  folder.resize(n);
  return folder;
}

std::wstring LogPath() {
  std::wstring value(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"QUENWICK_WINE_GAME_LOG", value.data(),
                                          static_cast<DWORD>(value.size()));
  if (n > 0 && n < value.size()) {
    value.resize(n);
    return value;
  }
  std::wstring own = OwnPath();
  own.erase(own.find_last_of(L'\\') + 1);
  return own + L"game-no-env.log";
}

// Nanoseconds since 1970-01-01 UTC.
unsigned long long Ns(const FILETIME& time) {
  const unsigned long long ticks =
      (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - 116444736000000000ULL) * 100ULL;
}

unsigned long long NowNs() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return Ns(now);
}

// When the process was made: the moment the launcher opened the game, before
// the system had loaded it, which takes a while on a busy machine.
unsigned long long CreatedNs() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return NowNs();
  return Ns(created);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::string line = Utf8(GetCommandLineW()) + '\t' + Utf8(CurrentFolder()) + '\t' +
                           Utf8(OwnPath()) + '\t' + std::to_string(GetCurrentProcessId()) + '\t' +
                           std::to_string(NowNs()) + '\t' + std::to_string(GetErrorMode()) + '\t' +
                           std::to_string(CreatedNs()) + '\n';
  // One appending write, so that two games racing still leave two whole lines.
  const HANDLE log = CreateFileW(LogPath().c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  const BOOL ok = WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(log);
  return ok && written == line.size() ? 0 : 2;
}
