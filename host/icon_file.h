#pragma once
// Icon files (ICO): our own reading of the header and directory, so that the
// errors carry the texts the launcher shows on either platform. The image that
// is picked then goes to the platform's own decoder.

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

// No icon file comes near this: the largest image (256 x 256, 32 bits, BMP)
// takes about 270 KB. A larger file is read no further and is no icon, so
// that a file or device without end cannot hold the window.
inline constexpr std::size_t kMaxIconFileBytes = 1024 * 1024;
inline constexpr char kTooLargeForAnIcon[] = "Icon image is not valid";

// Where the one image of PickIconImage's result starts.
inline constexpr std::size_t kPickedImageOffset = 6 + 16;

}  // namespace quenwick::host
