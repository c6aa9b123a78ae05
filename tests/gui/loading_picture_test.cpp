// The loading picture's frames: one loop found and composed, or none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/linux/gtk_loading_picture.h"

namespace quenwick::host {
namespace {

GdkPixbuf* Solid(std::uint32_t rgb) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  // gdk_pixbuf_fill wants 0xRRGGBBAA, so the colour moves up one byte: 0x123456 becomes
  // 0x123456ff. The pixbuf has no alpha channel, so the last byte has no effect.
  gdk_pixbuf_fill(pixbuf, (rgb << 8) | 0xff);
  return pixbuf;
}

// The colour a composed frame shows at its first pixel, as 0xRRGGBB.
std::uint32_t ColourOf(const LoopFrame& frame) {
  // Cairo may still hold back drawing; the flush brings it into memory before the pixel is read
  // directly.
  cairo_surface_flush(frame.surface.get());
  const auto* pixel =
      reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(frame.surface.get()));
  // The top byte of the 32-bit pixel is alpha or padding, so it is masked off to compare with
  // plain RGB.
  return *pixel & 0xffffff;
}

// An animation of 4x4 frames in these colours, 25 frames a second.
GdkPixbufAnimation* Animation(const std::vector<std::uint32_t>& colours, bool loop) {
  // 25 frames a second is 1000 / 25 = 40 ms a frame, the delay the loop test expects.
  GdkPixbufSimpleAnim* animation = gdk_pixbuf_simple_anim_new(4, 4, 25.0f);
  for (std::uint32_t colour : colours) {
    GdkPixbuf* frame = Solid(colour);
    gdk_pixbuf_simple_anim_add_frame(animation, frame);
    // The animation holds its own reference by now; this drops the one from Solid.
    g_object_unref(frame);
  }
  gdk_pixbuf_simple_anim_set_loop(animation, loop);
  return GDK_PIXBUF_ANIMATION(animation);
}

TEST(LoadingPicture, ComposesOneLoopOfTheFrames) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> colours;
    bool loop;
    std::vector<std::uint32_t> expected;  // empty: left to GtkImage
  };
  const Case cases[] = {
      {"three frames", {0xff0000, 0x00ff00, 0x0000ff}, true, {0xff0000, 0x00ff00, 0x0000ff}},
      // A frame that comes back inside the loop does not end it.
      {"a frame shown twice", {0xff0000, 0x00ff00, 0xff0000, 0x0000ff}, true,
       {0xff0000, 0x00ff00, 0xff0000, 0x0000ff}},
      {"one frame over and over", {0x123456, 0x123456}, true, {0x123456}},
      {"played once, ends on its last frame", {0xff0000, 0x00ff00}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdkPixbufAnimation* animation = Animation(c.colours, c.loop);
    const std::vector<LoopFrame> frames = ComposeLoop(animation);
    // Dropped before the frames are checked, so the frames have to own their pixels.
    g_object_unref(animation);
    // Must stop here on a mismatch, because the loop below indexes c.expected by frame number.
    ASSERT_EQ(frames.size(), c.expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(ColourOf(frames[i]), c.expected[i]) << "frame " << i;
      EXPECT_EQ(frames[i].delay_ms, 40u) << "frame " << i;
    }
  }
}

TEST(LoadingPicture, TheBundledPictureIsPlayedFromComposedFrames) {
  GdkPixbufAnimation* animation =
      gdk_pixbuf_animation_new_from_resource("/org/quenwick/loading.gif", nullptr);
  ASSERT_NE(animation, nullptr);
  const std::vector<LoopFrame> frames = ComposeLoop(animation);
  ASSERT_EQ(frames.size(), 18u);
  for (const LoopFrame& frame : frames) {
    EXPECT_EQ(frame.delay_ms, 60u);
    EXPECT_EQ(cairo_image_surface_get_width(frame.surface.get()), 32);
  }

  // Only the widget needs a display; the composing above is checked before GTK is initialised.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // A new widget has a floating reference. Sinking it makes this test the owner, so the unref
  // below releases it.
  GtkWidget* picture = g_object_ref_sink(NewLoadingPicture(animation));
  EXPECT_TRUE(GTK_IS_DRAWING_AREA(picture));
  g_object_unref(picture);
  g_object_unref(animation);
}

TEST(LoadingPicture, AStillPictureIsOneFrame) {
  GdkPixbuf* still = Solid(0xabcdef);
  gchar* png = nullptr;
  gsize length = 0;
  // PNG is lossless, so the exact colour can be expected after the round trip.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(still, &png, &length, "png", nullptr, nullptr));
  g_object_unref(still);
  // The stream takes over the PNG buffer and releases it with g_free, so png is not freed here.
  GInputStream* stream = g_memory_input_stream_new_from_data(png, length, g_free);
  GdkPixbufAnimation* animation = gdk_pixbuf_animation_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_NE(animation, nullptr);
  const std::vector<LoopFrame> frames = ComposeLoop(animation);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(ColourOf(frames[0]), 0xabcdefu);
  g_object_unref(animation);
}

}  // namespace
}  // namespace quenwick::host
