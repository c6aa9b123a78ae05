#pragma once
// Icon files (ICO) as the application icon: host/icon_file.h picks the image
// that fits the large-icon size, gdk-pixbuf's decoder decodes it.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "host/icon_file.h"

namespace quenwick::host {

// Reads and decodes an icon file. Null when `path` opens as no regular file (a
// folder, a FIFO, a device): no icon file, nothing to report. Throws
// HostError: "Cannot open file "<path>". <reason>" when it cannot be opened or
// read, kTooLargeForAnIcon past kMaxIconFileBytes, the errors of
// PickIconImage, or the decoder's message. The caller owns the returned
// reference.
GdkPixbuf* LoadIconFile(const std::string& path, int size = kLargeIconSize);

}  // namespace quenwick::host
