#pragma once
// The WebKitGTK builds the browser can run on, tried in this order: the
// libsoup 3 build first, then the libsoup 2 one that older systems and game
// runtimes ship. Both offer the few entry points the browser uses.

#include <array>

namespace quenwick::host {

inline constexpr std::array<const char*, 2> kWebKitLibraries = {
    "libwebkit2gtk-4.1.so.0",
    "libwebkit2gtk-4.0.so.37",
};

}  // namespace quenwick::host
