#pragma once
// The caption buttons of an undecorated GTK window: two drawing areas in the
// window's fixed-position container, painted with cairo. One covers the
// three buttons at the right end of the top row, the other paints the top
// band to the left of them in the strip's colour; the window's resize band,
// which the host lays over all four edges of every window, lies above both. Geometry, hit test, pointer states
// and colours come from the caption's pure parts, so this file only turns
// GTK events into those and paints what they answer.
//
// Threads: main thread only, like every GTK call.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>

namespace cadra::caption {

struct CaptionCallbacks {
  std::function<void()> minimize;
  // Restores a maximised window, maximises any other.
  std::function<void()> toggle_maximize;
  // Asks the window to close, as a system close button would.
  std::function<void()> close;
  // The window itself got the keyboard focus: hand it to the selected tab.
  std::function<void()> focus_selected_tab;
  // The height of the resize band in physical pixels (0 while maximised).
  std::function<uint32_t()> top_inset;
};

// Where the caption's two areas live: `widget` fills the window's client area
// (its allocation is the caption's width), `add` puts an area into it once,
// and `place` gives an area its logical rectangle whenever the layout changes.
struct CaptionContainer {
  GtkWidget* widget;
  std::function<void(GtkWidget* area)> add;
  std::function<void(GtkWidget* area, GdkRectangle logical)> place;
};

// A GtkFixed that fills the window and holds its web views.
CaptionContainer fixed_caption_container(GtkWidget* fixed);

// The caption follows the container's size, the window's
// scale, maximised and active states, and lives until the window is
// destroyed. Colours are read from caption_colors() on every paint; a
// change of appearance repaints through gtk_widget_queue_draw on the window.
void install_caption_widget(GtkWindow* window, CaptionContainer container, CaptionCallbacks callbacks);

}  // namespace cadra::caption
