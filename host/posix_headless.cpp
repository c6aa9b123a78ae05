/*
 * Runs the launcher's job where no display is available: it finds its own directory and starts the
 * game that tavro.ini names, with no window in between.
 */
#include "host/posix_headless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/launcher.h"
#include "host/posix_spawn.h"
#include "options/options.h"

extern char** environ;

namespace quenwick::host {

std::string ExecutablePath(const char* argv0) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return exe.string();
  return argv0 != nullptr ? argv0 : "";
}

void StartGameWithoutDisplay(const std::string& exe_path) {
  const std::string app_dir = AppDirFromExecutablePath(exe_path);
  // Comes before the stat and the spawn, so that a relative game_path is looked up from the
  // launcher's directory, which the game also inherits as its working directory.
  if (::chdir(app_dir.c_str()) != 0) return;
  Options opt;
  const auto lines = LoadOptionLines(app_dir + "tavro.ini");
  if (!lines || !ParseOptions(*lines, opt) || opt.game_path.empty()) return;
  struct stat st;
  if (::stat(opt.game_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!IsExecutableFile(opt.game_path)) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
    const std::string name = exe_path.substr(exe_path.rfind('/') + 1);
    std::fprintf(stderr, "%s: \"%s\" is a document and needs a display to open in\n", name.c_str(),
                 opt.game_path.c_str());
    return;
  }
  // Not waited for: the game outlives us, and init reaps it.
  SpawnDetached(opt.game_path, environ);
}

}  // namespace quenwick::host
