// Quenwick's entry on Windows: one launcher per folder; build the window host
// and its network, run the message loop, and end with 0 on every road.

#include <windows.h>

#include <exception>
#include <string>

#include "app/launcher.h"
#include "app/road.h"
#include "host/stderr_lines.h"
#include "host/windows/win_files.h"
#include "host/windows/win_host.h"
#include "host/windows/win_icmp.h"
#include "host/windows/win_lock.h"
#include "host/windows/win_tcp.h"

namespace {

// Ends the process where it stands, with 0. Not through ExitProcess: that
// runs the detach code of every DLL (the browser's loader and runtime, COM)
// after their threads were stopped wherever they were, and a detach that
// waits for a lock such a thread held never returns. TerminateProcess skips
// the detach code; our own clean-up (the window hidden, the browser closed)
// is done by then, and nothing of ours is left unwritten but the lines for
// stderr, which get a moment.
[[noreturn]] void EndProcess() {
  // What the launcher said on stderr, but never held up by a pipe nobody reads.
  quenwick::host::FlushStderr();
  TerminateProcess(GetCurrentProcess(), 0);
  // A process that terminates itself does not come back from the call; this
  // is for a call that failed.
  ExitProcess(0);
}

constexpr DWORD kEndCapMs = 1500;

// No window could be made (a session without a desktop, no window station):
// the game named in tavro.ini, the way the window would open it.
void StartGameWithoutWindow(const std::string& exe) {
  using namespace quenwick;
  try {
    const std::string app_dir = AppDirFromExecutablePath(exe);
    host::ChangeDirectory(app_dir);
    // The same start-up questions as the window's; the game is all there is.
    const StartUp start =
        DecideStartUp(app_dir, [](const std::string& path) { return host::IsRegularFile(path); });
    if (Quits(start.road)) return;
    if (host::IsRegularFile(start.options.game_path)) host::OpenFile(start.options.game_path);
  } catch (const std::exception&) {
    // Nothing to open the game from.
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  using namespace quenwick;
  // Line 8 on an empty card reader fails the icon instead of holding this
  // thread in the system's "No Disk" box; the game's error mode stays ours.
  host::FailCriticalErrorsOnThisThread();
  const std::string exe = host::ExecutablePath();
  // A second start from the same folder (a double click) ends here, having
  // opened and shown nothing: the first one brings the player to the game.
  if (host::LockFolder(AppDirFromExecutablePath(exe)) == host::FolderLock::kTaken) return 0;

  WinHost* win_host = nullptr;
  try {
    // Never destroyed: the process ends where the end request is taken.
    win_host = new WinHost(instance);
  } catch (const std::exception& error) {
    host::SayOnStderr(host::ApplicationTitle(exe) + ": " + error.what());
    StartGameWithoutWindow(exe);
    EndProcess();
  }
  host::WinIcmpNetwork icmp;
  host::WinTcpTransport tcp;
  try {
    auto* launcher = new Launcher(*win_host, Network{icmp, tcp});
    win_host->SetEvents(launcher);
    win_host->SetEndAtOnce(&EndProcess);
    // From the game's opening (or the end without it) the process is gone
    // within 2 s whatever another process's window does: the end's own
    // waits are capped at about a second, and this catches anything else
    // with room to spare for the process's own teardown.
    win_host->SetEndCap(kEndCapMs);
    launcher->OnStart();
    win_host->Run();
  } catch (const std::exception&) {
    // Handlers report their own errors; whatever reaches here ends with 0
    // like every other road.
  }
  EndProcess();
}
