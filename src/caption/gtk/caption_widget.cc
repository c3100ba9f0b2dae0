/*
 * Gives an undecorated GTK window its caption. A heap object owned by the window's destroy signal
 * keeps two drawing areas in the host's container. Changes of size, scale or window state are
 * turned into one layout pass on the main loop, which places the areas in logical units from
 * physical-pixel metrics. Pointer events on the button area are turned back into physical pixels,
 * hit-tested, and fed to CaptionInput. Its reaction decides whether to repaint and which callback
 * runs. Painting reads the hover and pressed state from the same CaptionInput, so input and
 * drawing always agree.
 */
#include "caption/gtk/caption_widget.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "caption/caption_colors.h"
#include "caption/caption_glyphs.h"
#include "caption/caption_hit_test.h"
#include "caption/caption_input.h"
#include "caption/caption_look.h"
#include "caption/caption_metrics.h"

namespace cadra::caption {

namespace {

// Left-to-right order, and the order in which the buttons are painted: the button at index i
// starts at i × button_width inside the button area.
constexpr CaptionButton buttons_in_order[] = {CaptionButton::minimize, CaptionButton::maximize, CaptionButton::close};

// Everything a layout depends on. relayout compares a fresh measurement with the stored one and
// does nothing when every field matches.
struct Geometry {
  CaptionMetrics metrics;  // physical pixels
  uint32_t inset = 0;      // physical pixels
  int scale = 1;
  bool operator==(const Geometry& other) const {
    return metrics.client_width == other.metrics.client_width &&
           metrics.caption_height == other.metrics.caption_height &&
           metrics.button_width == other.metrics.button_width && inset == other.inset && scale == other.scale;
  }
};

// Rgb channels are 0–255, while cairo takes each channel as a fraction from 0 to 1.
void set_source(cairo_t* cr, Rgb color) {
  cairo_set_source_rgb(cr, color.red / 255.0, color.green / 255.0, color.blue / 255.0);
}

// Owns the two drawing areas' behaviour; freed when the window is destroyed.
class CaptionWidget {
 public:
  // Every handler is connected with `this` as its data, which lets the destructor remove them all
  // by data alone. The final relayout() places both areas before the constructor returns, instead
  // of waiting for the first allocation.
  CaptionWidget(GtkWindow* window, CaptionContainer container, CaptionCallbacks callbacks)
      : window_(window), container_(container.widget), place_(std::move(container.place)), callbacks_(std::move(callbacks)) {
    // The band only paints: the window's resize band, which the host lays
    // over every window's edges, takes the pointer there.
    band_ = gtk_drawing_area_new();
    g_signal_connect(band_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<CaptionWidget*>(self)->draw(widget, cr);
                       return TRUE;
                     }),
                     this);
    buttons_ = make_area();
    container.add(band_);
    container.add(buttons_);
    gtk_widget_show(band_);
    gtk_widget_show(buttons_);

    // A size change of the container only schedules a layout, because it arrives while GTK is
    // still allocating.
    g_signal_connect(container_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                       static_cast<CaptionWidget*>(self)->schedule_relayout();
                     }),
                     this);
    // A maximise or restore changes the glyph drawn on the middle button. It can also change
    // top_inset, so it both re-lays out and repaints. Returning FALSE leaves the event to the
    // window's other handlers.
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                       static_cast<CaptionWidget*>(self)->schedule_relayout();
                       static_cast<CaptionWidget*>(self)->redraw();
                       return FALSE;
                     }),
                     this);
    // Only colours depend on activity, so a repaint is enough here.
    g_signal_connect(
        window_, "notify::is-active",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<CaptionWidget*>(self)->redraw(); }), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<CaptionWidget*>(self)->schedule_relayout();
                     }),
                     this);
    // The callback is optional. Returning FALSE lets GTK's default focus handling run as well.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer self) -> gboolean {
                       auto* caption = static_cast<CaptionWidget*>(self);
                       if (caption->callbacks_.focus_selected_tab) caption->callbacks_.focus_selected_tab();
                       return FALSE;
                     }),
                     this);
    // The object lives exactly as long as the window; this handler is the only place it is
    // deleted.
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { delete static_cast<CaptionWidget*>(self); }), this);
    relayout();
  }

  ~CaptionWidget() {
    // The areas and the container may still emit signals while the window
    // takes them down; none of them may reach this object once it is gone.
    if (relayout_source_) g_source_remove(relayout_source_);
    // A pending idle relayout would call back into freed memory, so the source is removed together
    // with the signal handlers.
    g_signal_handlers_disconnect_by_data(buttons_, this);
    g_signal_handlers_disconnect_by_data(band_, this);
    g_signal_handlers_disconnect_by_data(container_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
  }

 private:
  // A drawing area receives no pointer events by default. Without this mask, hover, press and
  // release would never reach the caption's input state.
  GtkWidget* make_area() {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<CaptionWidget*>(self)->draw(widget, cr);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(area, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventMotion* event, gpointer self) -> gboolean {
                       return static_cast<CaptionWidget*>(self)->moved(widget, event->x, event->y);
                     }),
                     this);
    // A pointer that enters straight onto a button hovers it at once.
    g_signal_connect(area, "enter-notify-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventCrossing* event, gpointer self) -> gboolean {
                       return static_cast<CaptionWidget*>(self)->moved(widget, event->x, event->y);
                     }),
                     this);
    g_signal_connect(
        area, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer self) -> gboolean {
          // Leaving the area clears the hover state. FALSE keeps the crossing event available to
          // other handlers.
          static_cast<CaptionWidget*>(self)->react(static_cast<CaptionWidget*>(self)->input_.pointer_left());
          return FALSE;
        }),
        this);
    g_signal_connect(area, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer self) -> gboolean {
                       return static_cast<CaptionWidget*>(self)->pressed(widget, event);
                     }),
                     this);
    g_signal_connect(area, "button-release-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer self) -> gboolean {
                       return static_cast<CaptionWidget*>(self)->released(widget, event);
                     }),
                     this);
    g_signal_connect(area, "grab-broken-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventGrabBroken*, gpointer self) -> gboolean {
                       // A lost grab reaches CaptionInput so that a press in progress can end
                       // without triggering its button.
                       static_cast<CaptionWidget*>(self)->react(static_cast<CaptionWidget*>(self)->input_.grab_lost());
                       return FALSE;
                     }),
                     this);
    return area;
  }

  // GTK allocations are in logical pixels, while the caption's metrics are in physical pixels. For
  // example, an 800-wide allocation at scale 2 gives W = 1600, B = round(92) = 92 and C = 82. The
  // scale is never below 1, and a negative width counts as 0.
  Geometry measure() const {
    Geometry geometry;
    geometry.scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    GtkAllocation allocation;
    gtk_widget_get_allocation(container_, &allocation);
    const uint32_t width = static_cast<uint32_t>(std::max(0, allocation.width)) * static_cast<uint32_t>(geometry.scale);
    geometry.metrics = caption_metrics(width, geometry.scale);
    geometry.inset = callbacks_.top_inset ? callbacks_.top_inset() : 0;
    return geometry;
  }

  // Moving children from inside the container's own allocation would ask
  // for a new allocation while one is running, so it waits for the loop.
  void schedule_relayout() {
    // At most one relayout is pending at a time, however many signals arrive in one loop
    // iteration.
    if (relayout_source_) return;
    relayout_source_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* caption = static_cast<CaptionWidget*>(self);
          // The id is cleared before the relayout runs, so an allocation that the relayout itself
          // causes can schedule the next one.
          caption->relayout_source_ = 0;
          caption->relayout();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void relayout() {
    const Geometry next = measure();
    // placed_ forces the first layout even when the measurement equals the default Geometry.
    if (placed_ && next == geometry_) return;
    geometry_ = next;
    placed_ = true;
    const int scale = geometry_.scale;
    const int64_t left = geometry_.metrics.buttons_left();
    // Sizes round up so an area covers every physical pixel of its span, while the button area's x
    // rounds down. At scale 2 with W = 1600 and B = 92, left = 1324, so the area goes to x = 662
    // with width ceil(276 / 2) = 138 and height 41.
    const auto logical = [scale](int64_t physical) {
      return static_cast<int>(std::ceil(static_cast<double>(physical) / scale));
    };

    place_(buttons_, GdkRectangle{static_cast<int>(std::floor(static_cast<double>(left) / scale)), 0,
                                  logical(3 * static_cast<int64_t>(geometry_.metrics.button_width)),
                                  logical(geometry_.metrics.caption_height)});
    // When the window is narrower than its buttons, left is negative and the band gets no width.
    // The band is hidden whenever its width or the inset is 0, yet it is still placed with at
    // least 1 × 1 so its size request stays positive.
    const int band_width = logical(std::max<int64_t>(left, 0));
    const int band_height = logical(geometry_.inset);
    gtk_widget_set_visible(band_, band_width > 0 && band_height > 0);
    place_(band_, GdkRectangle{0, 0, std::max(band_width, 1), std::max(band_height, 1)});
    redraw();
  }

  void redraw() {
    gtk_widget_queue_draw(buttons_);
    gtk_widget_queue_draw(band_);
  }

  // The point of an event on one of the areas, in physical client pixels.
  std::optional<CaptionHit> hit_at(GtkWidget* widget, double x, double y) const {
    // The button area's own x = 0 lies at buttons_left in client pixels, while the band starts at
    // the client's left edge. For example, at scale 2 an event at x = 10.5 on the buttons becomes
    // 1324 + floor(21) = 1345.
    const int scale = geometry_.scale;
    const int64_t origin = widget == buttons_ ? geometry_.metrics.buttons_left() : 0;
    return caption_hit_test(geometry_.metrics, geometry_.inset, origin + static_cast<int64_t>(std::floor(x * scale)),
                            static_cast<int64_t>(std::floor(y * scale)));
  }

  gboolean moved(GtkWidget* widget, double x, double y) {
    return react(input_.pointer_moved(hit_at(widget, x, y)));
  }

  gboolean pressed(GtkWidget* widget, GdkEventButton* event) {
    // Double and triple clicks come as separate event types and are ignored, as are buttons other
    // than the primary one. FALSE passes them on.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    return react(input_.button_pressed(hit_at(widget, event->x, event->y)));
  }

  gboolean released(GtkWidget* widget, GdkEventButton* event) {
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    return react(input_.button_released(hit_at(widget, event->x, event->y)));
  }

  // The repaint and the handled flag are both taken before the action, which may delete this
  // object.
  gboolean react(const CaptionReaction& reaction) {
    if (reaction.redraw) redraw();
    const gboolean handled = reaction.handled ? TRUE : FALSE;
    if (!reaction.action) return handled;
    // A copy of the callback, so the std::function still exists if the action destroys callbacks_
    // along with this object.
    std::function<void()> action;
    switch (*reaction.action) {
      case CaptionButton::minimize:
        action = callbacks_.minimize;
        break;
      case CaptionButton::maximize:
        action = callbacks_.toggle_maximize;
        break;
      case CaptionButton::close:
        action = callbacks_.close;
        break;
    }
    // The action may destroy the window and this object with it: it runs
    // from a copy, last, and nothing of this object is touched after it.
    if (action) action();
    return handled;
  }

  // The context is scaled by 1 / scale, so every coordinate below is in physical pixels, the same
  // units as the metrics and the glyph geometry.
  void draw(GtkWidget* widget, cairo_t* cr) {
    const CaptionColors colors = caption_colors();
    const double scale = geometry_.scale;
    cairo_save(cr);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    // The band has no buttons; it is filled with the caption background only.
    if (widget == band_) {
      set_source(cr, colors.background);
      cairo_paint(cr);
      cairo_restore(cr);
      return;
    }
    const bool active = gtk_window_is_active(window_);
    const bool maximized = gtk_window_is_maximized(window_);
    const int32_t button_width = geometry_.metrics.button_width;
    const int32_t em = glyph_em_pixels(96.0 * scale);
    for (int i = 0; i < 3; ++i) {
      const CaptionButton button = buttons_in_order[i];
      const PixelRect rect{static_cast<int64_t>(i) * button_width, 0, button_width, geometry_.metrics.caption_height};
      // The look depends on the shared hover and pressed state, so a reaction that changes them
      // must be followed by redraw().
      const ButtonLook look = caption_button_look(button, input_.hovered(), input_.pressed(), colors, active);
      set_source(cr, look.fill);
      cairo_rectangle(cr, static_cast<double>(rect.x), 0, static_cast<double>(rect.width),
                      static_cast<double>(rect.height));
      cairo_fill(cr);

      const PlacedGlyph glyph = place_glyph(caption_glyph(button, maximized), rect, em);
      set_source(cr, look.glyph);
      cairo_set_line_width(cr, glyph.stroke_width);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
      for (const GlyphStroke& stroke : glyph.strokes) {
        // An empty stroke has no start point for cairo_move_to and is skipped.
        if (stroke.points.empty()) continue;
        cairo_move_to(cr, stroke.points.front().x, stroke.points.front().y);
        for (size_t p = 1; p < stroke.points.size(); ++p) cairo_line_to(cr, stroke.points[p].x, stroke.points[p].y);
        if (stroke.closed) cairo_close_path(cr);
        cairo_stroke(cr);
      }
    }
    cairo_restore(cr);
  }

  // window_ and container_ are not owned; the window outlives this object, which is deleted from
  // its destroy signal.
  GtkWindow* window_;
  GtkWidget* container_;
  std::function<void(GtkWidget*, GdkRectangle)> place_;
  GtkWidget* band_ = nullptr;
  GtkWidget* buttons_ = nullptr;
  CaptionCallbacks callbacks_;
  CaptionInput input_;
  Geometry geometry_;
  bool placed_ = false;
  // 0 means no idle relayout is pending; g_idle_add never returns 0 for a source it created.
  guint relayout_source_ = 0;
};

}  // namespace

// Both areas start at (0, 0). Each later layout moves an area with gtk_fixed_move and sizes it
// through its size request, because GtkFixed gives children their requested size.
CaptionContainer fixed_caption_container(GtkWidget* fixed) {
  return CaptionContainer{
      fixed,
      [fixed](GtkWidget* area) { gtk_fixed_put(GTK_FIXED(fixed), area, 0, 0); },
      [fixed](GtkWidget* area, GdkRectangle logical) {
        gtk_fixed_move(GTK_FIXED(fixed), area, logical.x, logical.y);
        gtk_widget_set_size_request(area, logical.width, logical.height);
      },
  };
}

// The object is not returned. It frees itself when the window is destroyed, and a bad window or
// container leaves nothing created.
void install_caption_widget(GtkWindow* window, CaptionContainer container, CaptionCallbacks callbacks) {
  g_return_if_fail(GTK_IS_WINDOW(window));
  g_return_if_fail(GTK_IS_WIDGET(container.widget));
  new CaptionWidget(window, std::move(container), std::move(callbacks));
}

}  // namespace cadra::caption
