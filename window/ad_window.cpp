// The window's options and its size lock.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "window/form1.h"

namespace quenwick {
namespace {

constexpr int kDesignClientWidth = 640;
constexpr int kDesignClientHeight = 480;

// position - (size - design) div 2, with truncating division; computed wide so
// extreme sizes cannot overflow.
int Recentred(int position, int size, int design) {
  const std::int64_t moved =
      std::int64_t{position} - (std::int64_t{size} - std::int64_t{design}) / 2;
  return static_cast<int>(std::clamp<std::int64_t>(moved, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

void TForm1::ApplyWindowOptions() {
  host_.SetCaption(opt.caption);
  host_.SetClientHeight(opt.size_pxls.Y);
  host_.SetClientWidth(opt.size_pxls.X);
  host_.SetWindowState(WindowState::kNormal);

  // A size change keeps the top-left corner; move back by half the growth over
  // the design size, using the size the window really got.
  host_.SetLeft(Recentred(host_.Left(), host_.ClientWidth(), kDesignClientWidth));
  host_.SetTop(Recentred(host_.Top(), host_.ClientHeight(), kDesignClientHeight));

  if (host_.FileExists(opt.path_icon)) host_.LoadApplicationIcon(opt.path_icon);
}

void TForm1::ShowBrowserPane() { host_.ShowBrowserPane(); }

void TForm1::FormResize() {
  if (ending_) return;
  host_.SetCaption(opt.caption);
  host_.SetClientHeight(opt.size_pxls.Y);
  host_.SetClientWidth(opt.size_pxls.X);
  host_.SetWindowState(WindowState::kNormal);
}

}  // namespace quenwick
