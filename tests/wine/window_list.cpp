// Lists the visible top-level windows of the Wine desktop it runs in, one a
// line, UTF-8, tab-separated:
//
//   window handle <TAB> process id <TAB> class <TAB> title [<TAB> child class=child text]...
//
// The children are how a message box's text is read: X sees only its title.
//
// With the arguments `end-session HANDLE 0|1` it plays the system's sign-out
// to that window instead: WM_QUERYENDSESSION, then WM_ENDSESSION with wParam
// 1 (the session ends) or 0 (another program refused), printing
//
//   query <the window's answer>
//   ended <the window's answer, or "gone" when its process ended meanwhile>
//
// `end-session HANDLE 0|1 closeapp` plays the Restart Manager closing the
// program instead (lParam ENDSESSION_CLOSEAPP), while the session goes on.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  // Tabs and line ends would break the line's fields.
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string ClassAndText(HWND window, const char* between) {
  wchar_t name[256] = L"";
  wchar_t text[4096] = L"";
  GetClassNameW(window, name, 256);
  GetWindowTextW(window, text, 4096);
  return Utf8(name) + between + Utf8(text);
}

BOOL CALLBACK AddChild(HWND child, LPARAM line) {
  *reinterpret_cast<std::string*>(line) += '\t' + ClassAndText(child, "=");
  return TRUE;
}

BOOL CALLBACK PrintTopLevel(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::string line = std::to_string(reinterpret_cast<UINT_PTR>(window)) + '\t' +
                     std::to_string(pid) + '\t' + ClassAndText(window, "\t");
  EnumChildWindows(window, AddChild, reinterpret_cast<LPARAM>(&line));
  std::printf("%s\n", line.c_str());
  return TRUE;
}

int EndSession(HWND window, bool ending, LPARAM why) {
  constexpr UINT kFlags = SMTO_ABORTIFHUNG;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, why, kFlags, 5000, &answer)) {
    std::printf("query failed\n");
    return 1;
  }
  std::printf("query %lu\n", static_cast<unsigned long>(answer));
  std::fflush(stdout);
  const BOOL sent =
      SendMessageTimeoutW(window, WM_ENDSESSION, ending ? TRUE : FALSE, why, kFlags, 5000, &answer);
  if (sent) {
    std::printf("ended %lu\n", static_cast<unsigned long>(answer));
  } else {
    std::printf("ended gone\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "end-session") {
    const bool close_app = argc == 5 && std::string(argv[4]) == "closeapp";
    const int code = EndSession(reinterpret_cast<HWND>(std::stoull(argv[2])), argv[3][0] == '1',
                                close_app ? ENDSESSION_CLOSEAPP : ENDSESSION_LOGOFF);
    std::fflush(stdout);
    return code;
  }
  EnumWindows(PrintTopLevel, 0);
  std::fflush(stdout);
  return 0;
}
