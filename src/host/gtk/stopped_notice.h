#pragma once
// What a window shows in place of its pages once their web process kept
// dying right after it started, or did not start at all, and is no longer
// started again: that the window stopped, and how to go on. It covers the pages' last frames and
// lies below the window's chrome, so the caption buttons still work. Main
// thread only.
#include <gtk/gtk.h>

#include <functional>

namespace cadra::host::gtk {

inline constexpr char kStoppedTitle[] = "This window stopped working";
inline constexpr char kStoppedText[] =
    "Its web engine quit several times right after starting, so Cadra stopped restarting it. Your other windows "
    "are not affected.\n\nTry again, or close this window and go on in another one.";
inline constexpr char kNotStartedText[] =
    "Its web engine did not start, so Cadra stopped waiting for it. Your other windows are not affected.\n\nTry "
    "again, or close this window and go on in another one.";

// A new, floating widget saying `text`; `try_again` runs when the user presses its button
// (the button has the focus when the widget is shown).
GtkWidget* new_stopped_notice(const char* text, std::function<void()> try_again);

// The notice's button, for the test control channel to find it on screen.
GtkWidget* stopped_notice_button(GtkWidget* notice);

}  // namespace cadra::host::gtk
