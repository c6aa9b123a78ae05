// The main window: its design look, client size, place on the screen, state,
// and the layout of the client area.

#include <algorithm>

#include "host/linux/gtk_host_internal.h"
#include "host/linux/gtk_loading_picture.h"

namespace quenwick {
namespace host {
namespace {

constexpr int kDesignClientWidth = 640;
constexpr int kDesignClientHeight = 480;
constexpr int kImageLeft = 304, kImageTop = 224, kImageSize = 32;
// X11 sizes are 16-bit; anything above this is the window manager's to cut.
constexpr int kLargestRequest = 32767;
// How long Left/Top report a requested move before trusting the window
// manager's answer again, in case it never confirms the exact spot.
constexpr guint kMoveSettleMs = 1000;

GdkRectangle PrimaryWorkArea() {
  GdkRectangle area = {0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace
}  // namespace host

void GtkHost::BuildWindow() {
  window_ = GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_window_set_title(window_, caption_.c_str());
  // A fixed dialog frame: no sizing border, no minimise or maximise button.
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_deletable(window_, TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)), "quenwick-form");

  // The client area is an overlay whose children we place ourselves: its
  // size is its size request alone, never held up by where the picture sits.
  client_ = gtk_overlay_new();
  gtk_widget_set_size_request(client_, host::kDesignClientWidth, host::kDesignClientHeight);
  gtk_container_add(GTK_CONTAINER(window_), client_);

  GdkPixbufAnimation* loading =
      gdk_pixbuf_animation_new_from_resource("/org/quenwick/loading.gif", nullptr);
  image_ = loading != nullptr ? host::NewLoadingPicture(loading) : gtk_image_new();
  if (loading != nullptr) g_object_unref(loading);
  gtk_style_context_add_class(gtk_widget_get_style_context(image_), "quenwick-loading");
  gtk_widget_set_sensitive(image_, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(client_), image_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(client_), image_, TRUE);
  gtk_widget_show(image_);
  gtk_widget_show(client_);

  client_handlers_.push_back(
      g_signal_connect(client_, "get-child-position", G_CALLBACK(&GtkHost::OnChildPosition), this));
  client_handlers_.push_back(
      g_signal_connect(client_, "size-allocate", G_CALLBACK(&GtkHost::OnClientAllocate), this));
  window_handlers_.push_back(
      g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHost::OnDelete), this));
  window_handlers_.push_back(
      g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHost::OnWindowState), this));
  window_handlers_.push_back(
      g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHost::OnConfigure), this));
  window_handlers_.push_back(
      g_signal_connect(window_, "map-event", G_CALLBACK(&GtkHost::OnMap), this));
  // Window managers offer a frame's buttons and menu by its Motif functions:
  // move and close, as a dialog frame has; no minimise or maximise.
  window_handlers_.push_back(
      g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         gdk_window_set_functions(gtk_widget_get_window(widget),
                                                  GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                       }),
                       nullptr));
}

void GtkHost::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  gchar* valid = g_utf8_make_valid(caption.c_str(), gssize(caption.size()));
  gtk_window_set_title(window_, valid);
  g_free(valid);
}

void GtkHost::SetClientWidth(int width) {
  width = std::max(width, 1);
  if (width == client_width_ || width == refused_width_) return;
  RequestClientSize(width, client_height_);
}

void GtkHost::SetClientHeight(int height) {
  height = std::max(height, 1);
  if (height == client_height_ || height == refused_height_) return;
  RequestClientSize(client_width_, height);
}

void GtkHost::RequestClientSize(int width, int height) {
  requested_width_ = width;
  requested_height_ = height;
  gtk_widget_set_size_request(client_, std::min(width, host::kLargestRequest),
                              std::min(height, host::kLargestRequest));
  gtk_widget_queue_resize(client_);
  client_width_ = width;
  client_height_ = height;
  if (events_ != nullptr) events_->OnResize();
}

void GtkHost::OnClientAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  if (allocation->width == self->given_width_ && allocation->height == self->given_height_) return;
  // Not from inside GTK's layout: the resize handler may set sizes and
  // handle events.
  if (self->size_check_source_ == 0) {
    self->size_check_source_ =
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::OnSizeCheck, self, nullptr);
  }
}

gboolean GtkHost::OnSizeCheck(gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  self->size_check_source_ = 0;
  self->CheckClientSize();
  return G_SOURCE_REMOVE;
}

void GtkHost::CheckClientSize() {
  const int width = gtk_widget_get_allocated_width(client_);
  const int height = gtk_widget_get_allocated_height(client_);
  if (width == given_width_ && height == given_height_) return;
  // Were we waiting for an answer to our own request? Then a different size
  // is the window manager's refusal, and asking again would only loop.
  const bool waiting = requested_width_ != given_width_ || requested_height_ != given_height_;
  given_width_ = width;
  given_height_ = height;
  if (waiting) {
    refused_width_ = width != requested_width_ ? requested_width_ : -1;
    refused_height_ = height != requested_height_ ? requested_height_ : -1;
  }
  requested_width_ = width;
  requested_height_ = height;
  if (width == client_width_ && height == client_height_) return;
  client_width_ = width;
  client_height_ = height;
  Guard([&] {
    if (events_ != nullptr) events_->OnResize();
  });
}

int GtkHost::Left() {
  if (!shown_ || move_pending_) return left_;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return x;
}

int GtkHost::Top() {
  if (!shown_ || move_pending_) return top_;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return y;
}

void GtkHost::SetLeft(int left) {
  if (left == Left()) return;
  MoveTo(left, Top());
}

void GtkHost::SetTop(int top) {
  if (top == Top()) return;
  MoveTo(Left(), top);
}

void GtkHost::MoveTo(int left, int top) {
  left_ = left;
  top_ = top;
  if (!shown_) return;  // the first show places the window
  gtk_window_move(window_, left, top);
  move_pending_ = true;
  if (move_settle_source_ != 0) g_source_remove(move_settle_source_);
  move_settle_source_ = g_timeout_add(host::kMoveSettleMs, &GtkHost::OnMoveSettled, this);
}

gboolean GtkHost::OnMoveSettled(gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  self->move_settle_source_ = 0;
  self->move_pending_ = false;
  return G_SOURCE_REMOVE;
}

gboolean GtkHost::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  if (self->move_pending_) {
    int x = 0, y = 0;
    gtk_window_get_position(self->window_, &x, &y);
    if (x == self->left_ && y == self->top_) {
      self->move_pending_ = false;
      if (self->move_settle_source_ != 0) g_source_remove(self->move_settle_source_);
      self->move_settle_source_ = 0;
    }
  }
  return FALSE;
}

void GtkHost::SetWindowState(WindowState state) {
  const bool iconified = (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool maximized = (window_state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  switch (state) {
    case WindowState::kNormal:
      if (iconified) gtk_window_deiconify(window_);
      if (maximized) gtk_window_unmaximize(window_);
      break;
    case WindowState::kMinimized:
      if (!iconified) gtk_window_iconify(window_);
      break;
    case WindowState::kMaximized:
      if (iconified) gtk_window_deiconify(window_);
      if (!maximized) gtk_window_maximize(window_);
      break;
  }
}

gboolean GtkHost::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkHost*>(data)->window_state_ = event->new_window_state;
  return FALSE;
}

void GtkHost::ShowFirst() {
  if (shown_) return;
  // The frame is not known before the window manager has framed the window;
  // OnMap corrects the place once it is.
  PlaceCentred(client_width_, client_height_);
  shown_ = true;
  gtk_widget_show(GTK_WIDGET(window_));
}

void GtkHost::PlaceCentred(int outer_width, int outer_height) {
  const GdkRectangle area = host::PrimaryWorkArea();
  // Truncating division, as the design's "div".
  int left = area.x + (area.width - outer_width) / 2;
  int top = area.y + (area.height - outer_height) / 2;
  left = std::max(left, area.x);
  top = std::max(top, area.y);
  if (shown_ && left == left_ && top == top_) return;
  if (shown_) {
    MoveTo(left, top);
  } else {
    left_ = left;
    top_ = top;
    gtk_window_move(window_, left, top);
  }
}

gboolean GtkHost::OnMap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  if (self->corrected_after_map_) return FALSE;
  self->corrected_after_map_ = true;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(self->window_));
  GdkRectangle frame = {0, 0, 0, 0};
  gdk_window_get_frame_extents(window, &frame);
  // The client part of the outer size is what we asked for, not what the
  // window manager has answered yet.
  const int frame_width = frame.width - gdk_window_get_width(window);
  const int frame_height = frame.height - gdk_window_get_height(window);
  self->PlaceCentred(self->client_width_ + std::max(frame_width, 0),
                     self->client_height_ + std::max(frame_height, 0));
  return FALSE;
}

gboolean GtkHost::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  self->Guard([&] {
    if (self->events_ != nullptr) self->events_->OnCloseRequest();
  });
  return TRUE;  // the window stays; the launcher decides how to end
}

gboolean GtkHost::OnChildPosition(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* rect,
                                  gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  // GTK wants every child asked for its size before it is allocated one.
  gtk_widget_get_preferred_size(child, nullptr, nullptr);
  if (child == self->image_) {
    *rect = {host::kImageLeft, host::kImageTop, host::kImageSize, host::kImageSize};
  } else if (self->browser_fills_) {
    *rect = {0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(overlay)),
             gtk_widget_get_allocated_height(GTK_WIDGET(overlay))};
  } else {
    *rect = {0, 0, 1, 1};
  }
  return TRUE;
}

}  // namespace quenwick
