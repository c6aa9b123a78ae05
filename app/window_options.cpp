// The window's options and its size lock.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/launcher.h"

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

void Launcher::ApplyWindowOptions() {
  host_.SetCaption(options_.caption);
  host_.SetClientHeight(options_.window_size.height);
  host_.SetClientWidth(options_.window_size.width);
  host_.SetWindowState(WindowState::kNormal);

  // A size change keeps the top-left corner; move back by half the growth over
  // the design size, using the size the window really got.
  host_.SetLeft(Recentred(host_.Left(), host_.ClientWidth(), kDesignClientWidth));
  host_.SetTop(Recentred(host_.Top(), host_.ClientHeight(), kDesignClientHeight));

  if (host_.IsRegularFile(options_.icon_path)) host_.LoadApplicationIcon(options_.icon_path);
}

void Launcher::ShowBrowserPane() { host_.ShowBrowserPane(); }

void Launcher::HoldWindowSize() {
  host_.SetCaption(options_.caption);
  host_.SetClientHeight(options_.window_size.height);
  host_.SetClientWidth(options_.window_size.width);
  host_.SetWindowState(WindowState::kNormal);
}

}  // namespace quenwick
