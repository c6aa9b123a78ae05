// The loading picture: an animation played from frames composed once.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace quenwick::host {

struct LoopFrame {
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface{nullptr,
                                                                       &cairo_surface_destroy};
  guint delay_ms = 0;
};

// One loop of the animation's frames, composed: walks the animation until its
// frames have come round once more. A picture that stays still gives one
// frame. Empty when there is no loop within a few hundred frames and 16 MiB,
// or the animation ends on a frame that stays for good. (A GIF that repeats a
// set number of times is taken for one that repeats for ever.)
std::vector<LoopFrame> ComposeLoop(GdkPixbufAnimation* animation);

// A widget the size of the animation's frames that plays it while mapped.
// Playing frames composed once costs one paint of a small surface a frame;
// an animation that ComposeLoop cannot hold is left to GtkImage, which
// composes every frame as it is shown.
GtkWidget* NewLoadingPicture(GdkPixbufAnimation* animation);

}  // namespace quenwick::host
