/*
 * Builds the four input-only sides of the resize band and drives them from GTK signals. The
 * constructor connects each side's event box to static handlers, passing that side's own Side
 * record as the signal data. place() stores a side's rectangle for a given client size, and the
 * handlers read it back to turn a pointer position inside the side into client-area coordinates.
 * Motion and enter choose the resize cursor for the edge under the pointer, and a primary-button
 * press starts the window manager's resize drag on that edge.
 */
#include "host/gtk/window_edges.h"

#include <algorithm>
#include <cmath>

namespace cadra::host::gtk {
namespace {

// south_east breaks out of the switch, so it and any value outside the enum reach the final
// south-east return.
GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north_west:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::north:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::north_east:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::west:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::east:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::south_west:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::south_east:
      break;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// These are GDK cursor names for gdk_cursor_new_from_name; as in gdk_edge, south_east shares the
// final return.
const char* cursor_name(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north_west:
      return "nw-resize";
    case ResizeEdge::north:
      return "n-resize";
    case ResizeEdge::north_east:
      return "ne-resize";
    case ResizeEdge::west:
      return "w-resize";
    case ResizeEdge::east:
      return "e-resize";
    case ResizeEdge::south_west:
      return "sw-resize";
    case ResizeEdge::south:
      return "s-resize";
    case ResizeEdge::south_east:
      break;
  }
  return "se-resize";
}

// Where each side of the band lies in a client area of the given logical size.
GdkRectangle side_bounds(size_t side, int width, int height) {
  // Sides are indexed top (0), right (1), bottom (2), left (any other index), matching sides_. The
  // max(…, 1) keeps a side at least one pixel long, and max(… - band, 0) keeps it inside the
  // client area when that is narrower than the band. For 800 × 600 and a band of 4, the right side
  // is {796, 0, 4, 600} and the bottom {0, 596, 800, 4}.
  const int band = kResizeBand.width;
  switch (side) {
    case 0:
      return {0, 0, std::max(width, 1), band};
    case 1:
      return {std::max(width - band, 0), 0, band, std::max(height, 1)};
    case 2:
      return {0, std::max(height - band, 0), std::max(width, 1), band};
    default:
      return {0, 0, band, std::max(height, 1)};
  }
}

// The edge under a point of one side of the band, given in that side's own
// coordinates; the side knows where it lies in the client area.
std::optional<ResizeEdge> edge_under(GtkWidget* side_widget, const GdkRectangle& side, double x, double y) {
  // The side's parent is the overlay, whose allocation gives the client size; a side not yet added
  // to a parent has no edge.
  GtkWidget* overlay = gtk_widget_get_parent(side_widget);
  if (!overlay) return std::nullopt;
  GtkAllocation client;
  gtk_widget_get_allocation(overlay, &client);
  // floor rather than truncation keeps a position such as -0.5 at -1, so resize_edge_at rejects it
  // instead of treating it as 0. On the right side at x 796, a pointer at 2.7 becomes 798 in a
  // client area 800 wide.
  return resize_edge_at(side.x + static_cast<int>(std::floor(x)), side.y + static_cast<int>(std::floor(y)), client.width,
                        client.height, kResizeBand);
}

}  // namespace

// Each handler gets a pointer into sides_, which stays valid only as long as this object stays in
// place; copying is deleted, and so no move is declared either.
WindowEdges::WindowEdges(GtkOverlay* overlay) : overlay_(overlay) {
  for (auto& side : sides_) {
    // An event box without a window of its own paints nothing: only the
    // band's input is taken.
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    // Motion keeps the cursor current, enter sets it before any motion arrives, and press starts
    // the drag.
    gtk_widget_add_events(box, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(on_motion), &side);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_enter), &side);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), &side);
    gtk_overlay_add_overlay(overlay, box);
    side.widget = box;
  }
}

void WindowEdges::raise() {
  // Position -1 moves each side to the top of the overlay's stack, one after another in sides_
  // order.
  for (auto& side : sides_) gtk_overlay_reorder_overlay(overlay_, side.widget, -1);
}

void WindowEdges::set_active(bool active) {
  // Hidden sides take no input, so the page under the band gets its edges back.
  for (auto& side : sides_) gtk_widget_set_visible(side.widget, active);
}

// The index found here is the side's position in sides_, which selects its rectangle in
// side_bounds. Storing the rectangle is what lets the handlers map their event coordinates.
std::optional<GdkRectangle> WindowEdges::place(GtkWidget* child, int client_width, int client_height) {
  for (size_t index = 0; index < sides_.size(); ++index) {
    if (sides_[index].widget != child) continue;
    sides_[index].logical = side_bounds(index, client_width, client_height);
    return sides_[index].logical;
  }
  return std::nullopt;
}

gboolean WindowEdges::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  const auto* side = static_cast<const Side*>(data);
  std::optional<ResizeEdge> under = edge_under(widget, side->logical, event->x, event->y);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface) return FALSE;
  // With no edge under the pointer, a null cursor lets the window fall back to its parent's
  // cursor.
  GdkCursor* cursor = under ? gdk_cursor_new_from_name(gdk_window_get_display(surface), cursor_name(*under)) : nullptr;
  gdk_window_set_cursor(surface, cursor);
  // gdk_window_set_cursor holds its own reference, so the one from gdk_cursor_new_from_name is
  // dropped here.
  if (cursor) g_object_unref(cursor);
  return TRUE;
}

gboolean WindowEdges::on_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  // Only x and y are filled in, since on_motion reads nothing else from the event.
  GdkEventMotion motion{};
  motion.x = event->x;
  motion.y = event->y;
  return on_motion(widget, &motion, data);
}

gboolean WindowEdges::on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  // Double and triple presses, and every button but the primary, are consumed without starting a
  // drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  const auto* side = static_cast<const Side*>(data);
  GtkWidget* window = gtk_widget_get_toplevel(widget);
  // When the side is not inside a window yet, the press is passed on rather than consumed.
  if (!GTK_IS_WINDOW(window)) return FALSE;
  if (std::optional<ResizeEdge> under = edge_under(widget, side->logical, event->x, event->y)) {
    // The root coordinates and event time let the window manager begin the drag from the point and
    // moment of the press.
    gtk_window_begin_resize_drag(GTK_WINDOW(window), gdk_edge(*under), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  }
  return TRUE;
}

}  // namespace cadra::host::gtk
