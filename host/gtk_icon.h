#pragma once
// Icon files (ICO) as the application icon: our own reading of the header and
// directory, so that the errors carry the texts the launcher shows, then
// gdk-pixbuf's decoder for the one image that fits the large-icon size.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>

namespace quenwick::host {

// The edge of the desktop's large icon, in pixels.
inline constexpr int kLargeIconSize = 32;

// From the bytes of an icon file, a one-image icon file holding the image
// whose size is closest to `size` x `size` (ties: the deeper colour). Throws
// HostError "Stream read error" for a short header, directory or image, and
// "Icon image is not valid" when the header is not an icon's.
std::string PickIconImage(std::string_view file, int size = kLargeIconSize);

// Reads and decodes an icon file. Throws HostError: "Cannot open file "<path>".
// <reason>" when it cannot be read, the errors of PickIconImage, or the
// decoder's message. The caller owns the returned reference.
GdkPixbuf* LoadIconFile(const std::string& path, int size = kLargeIconSize);

}  // namespace quenwick::host
