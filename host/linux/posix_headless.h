#pragma once
// The road without a display: nothing can be shown, so there is neither an
// advertisement nor a refresh; the game named in tavro.ini starts directly.

#include <string>

namespace quenwick::host {

// Starts `game_path`, tavro.ini's game, the way the window would (argv[0] as
// written, the launcher's folder as working directory, no descriptor above 2).
// Quietly does nothing when it names no existing file. A document is not
// opened: its default application would need the display we lack. Returns at
// once.
void StartGameWithoutDisplay(const std::string& exe_path, const std::string& game_path);

}  // namespace quenwick::host
