#include "host/linux/gtk_loading_picture.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quenwick::host {
namespace {

// Longest loop looked for, and the most its frames may take in memory.
constexpr std::size_t kMaxLoopFrames = 256;
constexpr std::size_t kMaxLoopBytes = 16u << 20;

// One composed frame as a comparable value: its delay and a hash of its pixels.
std::uint64_t FrameKey(GdkPixbuf* pixbuf, int delay_ms) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(delay_ms >> (8 * i)));
  const int row_bytes = gdk_pixbuf_get_width(pixbuf) * gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* row = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y, row += gdk_pixbuf_get_rowstride(pixbuf)) {
    for (int x = 0; x < row_bytes; ++x) mix(row[x]);
  }
  return hash;
}

}  // namespace

std::vector<LoopFrame> ComposeLoop(GdkPixbufAnimation* animation) {
  std::vector<LoopFrame> frames;
  const std::size_t frame_bytes = std::size_t(gdk_pixbuf_animation_get_width(animation)) *
                                  std::size_t(gdk_pixbuf_animation_get_height(animation)) * 4;
  const std::size_t max_frames =
      frame_bytes == 0 ? 0 : std::min(kMaxLoopFrames, kMaxLoopBytes / frame_bytes);
  auto add = [&frames](GdkPixbuf* pixbuf, guint delay_ms) {
    LoopFrame& frame = frames.emplace_back();
    frame.surface.reset(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)));
    frame.delay_ms = delay_ms;
    cairo_t* cr = cairo_create(frame.surface.get());
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  };
  if (gdk_pixbuf_animation_is_static_image(animation)) {
    if (max_frames > 0) add(gdk_pixbuf_animation_get_static_image(animation), 0);
    return frames;
  }

  // The iterator runs on a clock of its own: each step moves it by the
  // frame's delay. (GdkPixbufAnimationIter still takes GTimeVal.)
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal clock = {0, 0};
  GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(animation, &clock);
  std::vector<std::uint64_t> keys;
  std::size_t loop = 1;  // shortest loop the frames so far agree with
  bool found = false;
  while (keys.size() < 2 * max_frames) {
    GdkPixbuf* pixbuf = gdk_pixbuf_animation_iter_get_pixbuf(iter);
    const int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
    // The animation ended on a frame that stays: there is no loop to play.
    if (pixbuf == nullptr || delay < 0) break;
    keys.push_back(FrameKey(pixbuf, delay));
    if (frames.size() < max_frames) add(pixbuf, static_cast<guint>(delay));
    const std::size_t n = keys.size();
    auto agrees = [&keys, n](std::size_t length) {
      for (std::size_t i = length; i < n; ++i) {
        if (keys[i] != keys[i - length]) return false;
      }
      return true;
    };
    while (loop < n && !agrees(loop)) ++loop;
    if (n == 2 * loop && loop < n) {
      found = true;
      break;
    }
    g_time_val_add(&clock, static_cast<glong>(delay) * 1000);
    gdk_pixbuf_animation_iter_advance(iter, &clock);
  }
  g_object_unref(iter);
  G_GNUC_END_IGNORE_DEPRECATIONS

  if (!found || loop > frames.size()) {
    frames.clear();
  } else {
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(loop), frames.end());
  }
  return frames;
}

namespace {

struct Player {
  std::vector<LoopFrame> frames;
  std::size_t current = 0;
  guint source = 0;  // the pending step, while mapped

  ~Player() {
    if (source != 0) g_source_remove(source);
  }
};

Player* PlayerOf(GtkWidget* widget) {
  return static_cast<Player*>(g_object_get_data(G_OBJECT(widget), "quenwick-player"));
}

gboolean Step(gpointer data);

void PaintFrame(cairo_t* cr, const Player& player) {
  cairo_set_source_surface(cr, player.frames[player.current].surface.get(), 0, 0);
  cairo_paint(cr);
}

// Puts the current frame on screen at once. A redraw through GTK would draw
// every widget of the window that meets the picture, at twice the cost of
// the picture itself; under it lies only the window's background. On X11
// only: elsewhere the frame goes through GTK's redraw.
void ShowFrameNow(GtkWidget* widget, const Player& player) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!gtk_widget_get_has_window(widget) || !gtk_widget_is_drawable(widget) ||
      !GDK_IS_X11_WINDOW(window)) {
    gtk_widget_queue_draw(widget);
    return;
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y);
  const cairo_rectangle_int_t area = {0, 0, gtk_widget_get_allocated_width(widget),
                                      gtk_widget_get_allocated_height(widget)};
  cairo_region_t* region = cairo_region_create_rectangle(&area);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region);
  cairo_t* cr = gdk_drawing_context_get_cairo_context(context);
  gtk_render_background(gtk_widget_get_style_context(toplevel), cr, -x, -y,
                        gtk_widget_get_allocated_width(toplevel),
                        gtk_widget_get_allocated_height(toplevel));
  PaintFrame(cr, player);
  gdk_window_end_draw_frame(window, context);
  cairo_region_destroy(region);
}

// Shows the current frame for its delay, then the next one.
void Schedule(Player* player, GtkWidget* widget) {
  if (player->frames.size() < 2) return;
  player->source = g_timeout_add_full(G_PRIORITY_DEFAULT, player->frames[player->current].delay_ms,
                                      &Step, widget, nullptr);
}

gboolean Step(gpointer data) {
  auto* widget = static_cast<GtkWidget*>(data);
  Player* player = PlayerOf(widget);
  player->source = 0;
  player->current = (player->current + 1) % player->frames.size();
  ShowFrameNow(widget, *player);
  Schedule(player, widget);
  return G_SOURCE_REMOVE;
}

gboolean Draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  PaintFrame(cr, *PlayerOf(widget));
  return FALSE;
}

// Played only while on screen, as GtkImage does: hidden, it costs nothing.
void Mapped(GtkWidget* widget, gpointer) {
  Player* player = PlayerOf(widget);
  if (player->source == 0) Schedule(player, widget);
}

void Unmapped(GtkWidget* widget, gpointer) {
  Player* player = PlayerOf(widget);
  if (player->source != 0) g_source_remove(player->source);
  player->source = 0;
}

}  // namespace

GtkWidget* NewLoadingPicture(GdkPixbufAnimation* animation) {
  std::vector<LoopFrame> frames = ComposeLoop(animation);
  if (frames.empty()) return gtk_image_new_from_animation(animation);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, gdk_pixbuf_animation_get_width(animation),
                              gdk_pixbuf_animation_get_height(animation));
  auto* player = new Player{std::move(frames)};
  g_object_set_data_full(G_OBJECT(area), "quenwick-player", player,
                         [](gpointer data) { delete static_cast<Player*>(data); });
  g_signal_connect(area, "draw", G_CALLBACK(&Draw), nullptr);
  g_signal_connect(area, "map", G_CALLBACK(&Mapped), nullptr);
  g_signal_connect(area, "unmap", G_CALLBACK(&Unmapped), nullptr);
  return area;
}

}  // namespace quenwick::host
