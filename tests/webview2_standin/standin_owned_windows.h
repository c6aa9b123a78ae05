#pragma once
// The page's step `owned_windows`: one of the runtime's processes shows many
// plain top-level windows at once, each owned by the host's window, as a page
// that keeps opening pickers may make the runtime do. The host's sweep closes
// each; every one it closes is a line on the host's stderr.

#include <windows.h>

#include <string>

namespace quenwick::standin {

// How many windows the step shows.
inline constexpr int kOwnedWindows = 100;

// Shows kOwnedWindows windows owned by `owner`, titled "standin owned N",
// and runs their loop until every one is closed (WM_CLOSE), then returns 0.
// `log` gets "owned windows shown: N" and "owned windows closed: N".
int ShowOwnedWindows(HWND owner, void (*log)(const std::string& line));

}  // namespace quenwick::standin
