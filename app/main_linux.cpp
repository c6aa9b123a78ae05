// Quenwick's entry: one launcher per folder; build the real host, the window
// and its network, run the event loop, and end with 0 on every road.

#include <exception>
#include <string>

#include "app/launcher.h"
#include "app/road.h"
#include "host/linux/gtk_host.h"
#include "host/linux/posix_children.h"
#include "host/linux/posix_files.h"
#include "host/linux/posix_headless.h"
#include "host/linux/posix_icmp.h"
#include "host/linux/posix_lock.h"
#include "host/linux/posix_tcp.h"
#include "host/trace.h"

int main(int argc, char** argv) {
  using namespace quenwick;
  Trace("main");
  const std::string exe = host::ExecutablePath(argc > 0 ? argv[0] : nullptr);
  // A second start from the same folder (a double click) ends here, having
  // opened and shown nothing: the first one brings the player to the game.
  // A folder that cannot be locked still gets its launcher.
  if (host::LockFolder(AppDirFromExecutablePath(exe)) == host::FolderLock::kTaken) return 0;

  // A broken WebKit can end the process through GLib's fatal errors: the
  // player is handed to the game first.
  GtkHost::EndOnFatalErrors();
  if (!GtkHost::OpenDisplay(argc, argv)) {
    // The same start-up questions as the window's; the game is all there is.
    const StartUp start = DecideStartUp(AppDirFromExecutablePath(exe), host::IsRegularFile);
    if (!Quits(start.road)) host::StartGameWithoutDisplay(exe, start.options.game_path);
    host::EndProcess();
  }
  // Never destroyed: the process ends where the end request is taken.
  auto* host = new GtkHost(argc, argv);
  host::PosixIcmpNetwork icmp;
  host::PosixTcpTransport tcp;
  try {
    auto* launcher = new Launcher(*host, Network{icmp, tcp});
    host->SetEvents(launcher);
    // The end request ends the process where it is taken, even inside a loop
    // that something of the page's might hold open.
    host->SetEndAtOnce(&host::EndProcess);
    Trace("toolkit ready");
    launcher->OnStart();
    host->Run();
  } catch (const std::exception&) {
    // Handlers report their own errors; what reaches here can only be the
    // end of the process, which ends with 0 like every other road.
  }
  host::EndProcess();
}
