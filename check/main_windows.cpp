// quenwick-check.exe: a console program; the launcher's own file test, ICMP
// and TCP, and the report in UTF-8 on the console.

#include <windows.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "check/check.h"
#include "host/windows/win_files.h"
#include "host/windows/win_icmp.h"
#include "host/windows/win_tcp.h"
#include "host/windows/win_text.h"

int wmain(int argc, wchar_t** argv) {
  using namespace quenwick;
  // The report is UTF-8 throughout (paths, captions, the arrows).
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(host::Narrow(argv[i]));
  try {
    host::WinTcpTransport tcp;  // starts Winsock, which the look-ups need too
    host::WinIcmpNetwork icmp;
    check::CheckSystem system{
        .is_regular_file = [](const std::string& path) { return host::IsRegularFile(path); },
        .is_executable_file = {},
        .icmp = icmp,
        .tcp = tcp,
        .ansi_name = "the system's ANSI code page (" + std::to_string(GetACP()) + ")"};
    const int code = check::RunCheck(args, system, std::cout, std::cerr);
    std::cout.flush();
    return code;
  } catch (const std::exception& error) {
    std::cerr << "quenwick-check: " << error.what() << "\n";
    return check::kQuits;
  }
}
