#include "host/linux/posix_headless.h"

#include <unistd.h>

#include "host/app_dir.h"
#include "host/linux/posix_files.h"
#include "host/linux/posix_spawn.h"
#include "host/stderr_lines.h"
#include "options/options.h"

extern char** environ;

namespace quenwick::host {

void StartGameWithoutDisplay(const std::string& exe_path) {
  const std::string app_dir = AppDirFromExecutablePath(exe_path);
  if (::chdir(app_dir.c_str()) != 0) return;
  // The same questions, in the same order, as the window's start-up asks: a
  // tavro.ini that is not a regular file (a FIFO would block the read) is
  // never opened.
  const std::string ini = app_dir + "tavro.ini";
  if (!IsRegularFile(ini)) return;
  Options options;
  const auto lines = LoadOptionLines(ini);
  if (!lines || !ParseOptions(*lines, options) || options.game_path.empty()) return;
  if (!IsRegularFile(options.game_path)) return;
  if (!IsExecutableFile(options.game_path)) {
    const std::string name = exe_path.substr(exe_path.rfind('/') + 1);
    SayOnStderr(name + ": \"" + options.game_path +
                "\" is a document and needs a display to open in");
    return;
  }
  // Not waited for: the game outlives us, and init reaps it.
  SpawnDetached(options.game_path, environ);
}

}  // namespace quenwick::host
