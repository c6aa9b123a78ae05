/*
 * Checks the game path from the launcher's folder, then spawns it or reports a document.
 */
#include "host/linux/posix_headless.h"

#include <unistd.h>

#include "host/app_dir.h"
#include "host/linux/posix_files.h"
#include "host/linux/posix_spawn.h"
#include "host/stderr_lines.h"

extern char** environ;

namespace quenwick::host {

void StartGameWithoutDisplay(const std::string& exe_path, const std::string& game_path) {
  // Must come first: a relative game_path is resolved against this directory below.
  if (::chdir(AppDirFromExecutablePath(exe_path).c_str()) != 0) return;
  if (!IsRegularFile(game_path)) return;
  if (!IsExecutableFile(game_path)) {
    // With no slash, npos + 1 wraps to 0 and keeps the whole path.
    const std::string name = exe_path.substr(exe_path.rfind('/') + 1);
    SayOnStderr(name + ": \"" + game_path + "\" is a document and needs a display to open in");
    return;
  }
  // Not waited for: the game outlives us, and init reaps it.
  SpawnDetached(game_path, environ);
}

}  // namespace quenwick::host
