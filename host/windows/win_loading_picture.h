#pragma once
// The loading picture: the GIF compiled into the exe, decoded once by the
// system's Windows Imaging Component into whole frames already laid on the
// window's white, ready to be drawn as they are.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quenwick::host {

class LoadingPicture {
 public:
  struct Frame {
    std::vector<std::uint32_t> pixels;  // top-down BGRX rows, width x height
    UINT delay_ms = 100;
  };

  // Decodes `gif`; null when WIC is missing or the data is no GIF it reads.
  // Needs COM on the calling thread.
  static std::unique_ptr<LoadingPicture> Decode(std::string_view gif);
  // The GIF stored as an RCDATA resource of the exe.
  static std::unique_ptr<LoadingPicture> FromResource(HINSTANCE instance, int id);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t frame_count() const { return frames_.size(); }
  const Frame& frame(std::size_t index) const { return frames_[index]; }

  // Draws frame `index` into `target` (scaled to it) on `dc`.
  void Draw(HDC dc, std::size_t index, const RECT& target) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace quenwick::host
