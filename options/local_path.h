#pragma once
// Whether a path can name nothing but a file on this machine, judged from its
// text alone: the icon path that the options server sends passes this before
// anything looks at it, since anyone on the player's network can answer for
// that server.

#include <string_view>

namespace quenwick {

enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;
#endif

// False for a path that may reach another machine or a device by its form:
//  - both styles: a path that begins with two slashes, which POSIX leaves to
//    the system and Windows takes as a network share;
//  - Windows: two leading separators of either kind (\\host\share, //host/share,
//    the \\?\ and \\.\ namespaces, \\?\UNC\), the NT prefix \??\, and a final
//    name that is a DOS device (NUL, CON, COM1, LPT1.txt, CONIN$...).
// A drive-relative C:x and a stream x.ico:s are local and pass. What a local
// path leads to (a mapped drive, a link to a share, a network mount) is
// beyond the text, and passes too.
bool NamesLocalFile(std::string_view path, PathStyle style = kHostPathStyle);

}  // namespace quenwick
