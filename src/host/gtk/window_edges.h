#pragma once
// The resize band of one undecorated window: four input-only boxes along the
// edges of the window's overlay that show the resize cursors and start the
// window manager's resize drag. They paint nothing, so the page under the
// band stays visible; they lie above every other overlay child, and are
// hidden while the window is maximised or fullscreen (the page gets its
// edges back then). Main thread only.
#include <gtk/gtk.h>

#include <array>
#include <optional>

#include "host/resize_band.h"

namespace cadra::host::gtk {

// As wide as the system's sizing frame at 96 DPI; the corners reach half a
// caption button (46 / 2) along each edge. Logical pixels.
inline constexpr ResizeBand kResizeBand{4, 23};

class WindowEdges {
 public:
  // Adds the four sides to the overlay; they live as long as it does.
  explicit WindowEdges(GtkOverlay* overlay);
  WindowEdges(const WindowEdges&) = delete;
  WindowEdges& operator=(const WindowEdges&) = delete;

  // Puts the band back above every other overlay child.
  void raise();
  void set_active(bool active);
  // The rectangle of `child` when it is a side of the band, in a client area
  // of the given logical size; nothing for any other child.
  std::optional<GdkRectangle> place(GtkWidget* child, int client_width, int client_height);

 private:
  struct Side {
    GtkWidget* widget = nullptr;
    GdkRectangle logical{0, 0, 1, 1};
  };

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer side);
  static gboolean on_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer side);
  static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer side);

  GtkOverlay* overlay_;
  // Top, right, bottom, left.
  std::array<Side, 4> sides_;
};

}  // namespace cadra::host::gtk
