#pragma once
// quenwick-check: what the launcher will do with a folder's tavro.ini and its
// options server, and why, told line by line. It reads and asks exactly as the
// launcher does (the same file reading, parse, probe, request and merge), but
// shows no window and starts no game.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "remote/http_transport.h"
#include "remote/icmp_network.h"

namespace quenwick::check {

// What the check needs of the system it runs on: check/main_<platform>.cpp
// gives the launcher's own, the tests scripted networks.
struct CheckSystem {
  // The launcher's regular-file test (host/<platform>/*_files.h).
  std::function<bool(const std::string&)> is_regular_file;
  // Whether a regular file would be run as a program rather than opened as a
  // document; empty where the shell decides (Windows).
  std::function<bool(const std::string&)> is_executable_file;
  remote::IcmpNetwork& icmp;
  remote::TcpTransport& tcp;  // for the download, the probe's stand-in and the clock
  // What bytes without a byte-order mark that are not UTF-8 are read as.
  std::string ansi_name;
};

// The exit codes.
inline constexpr int kReachesGame = 0;  // the road reaches the advertisement or the game
inline constexpr int kQuits = 1;        // the launcher would end without the game
inline constexpr int kUsageError = 2;

// The longest the check waits on the options server in one step (probe or
// download). The launcher's own waits come from line 3 and may be far longer,
// or unlimited; the check then says it gave up rather than hang.
inline constexpr std::chrono::seconds kPatience{30};

// The report on `folder` (UTF-8; the launcher's folder) to `out`. Returns
// kReachesGame or kQuits.
int CheckFolder(const std::string& folder, CheckSystem& system, std::ostream& out);

// The command line, its arguments (after the program's name) as UTF-8:
// `[FOLDER]`, default the current folder; `--help`. Usage errors go to `err`.
int RunCheck(const std::vector<std::string>& args, CheckSystem& system, std::ostream& out,
             std::ostream& err);

}  // namespace quenwick::check
