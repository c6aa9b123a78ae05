// quenwick-check on Linux: the launcher's own file test, ICMP and TCP.

#include <iostream>
#include <string>
#include <vector>

#include "check/check.h"
#include "host/linux/posix_files.h"
#include "host/linux/posix_icmp.h"
#include "host/linux/posix_spawn.h"
#include "host/linux/posix_tcp.h"

int main(int argc, char** argv) {
  using namespace quenwick;
  // CheckSystem holds references to these two, so they are declared before it and outlive it.
  host::PosixIcmpNetwork icmp;
  host::PosixTcpTransport tcp;
  check::CheckSystem system{.is_regular_file = host::IsRegularFile,
                            .is_executable_file = host::IsExecutableFile,
                            .icmp = icmp,
                            .tcp = tcp,
                            .ansi_name = "Windows-1252"};
  // Drops the program's name. With an argc of 0 there is none to skip, and the range stays empty
  // instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = check::RunCheck(args, system, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
