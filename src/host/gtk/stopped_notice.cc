/*
 * Builds the notice: an outer box with the theme's background fills the space, and inside it a
 * centred column holds a bold title, a wrapped, centred text and a Try Again button. The button's
 * callback lives on the heap for as long as its signal connection does. The notice keeps a pointer
 * to its button under a data key, so stopped_notice_button can find the button later.
 */
#include "host/gtk/stopped_notice.h"

namespace cadra::host::gtk {
namespace {

// Data key on the notice widget that stopped_notice_button reads back.
constexpr char kButtonKey[] = "cadra-try-again";

}  // namespace

GtkWidget* new_stopped_notice(const char* text_shown, std::function<void()> try_again) {
  GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // The theme's window background hides the frozen frames of the pages.
  gtk_style_context_add_class(gtk_widget_get_style_context(notice), GTK_STYLE_CLASS_BACKGROUND);
  gtk_widget_set_halign(notice, GTK_ALIGN_FILL);
  gtk_widget_set_valign(notice, GTK_ALIGN_FILL);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(content, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(content, TRUE);
  gtk_widget_set_margin_start(content, 24);
  gtk_widget_set_margin_end(content, 24);

  GtkWidget* title = gtk_label_new(nullptr);
  // The title is escaped before it is put into the markup, so any markup characters in it show as
  // plain text.
  gchar* markup = g_markup_printf_escaped("<span size='large' weight='bold'>%s</span>", kStoppedTitle);
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* text = gtk_label_new(text_shown);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  // The underscore makes T the mnemonic, so Alt+T presses the button.
  GtkWidget* button = gtk_button_new_with_mnemonic("_Try Again");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_can_default(button, TRUE);
  // GLib runs the destroy notify when the handler's closure goes, which deletes the heap copy of
  // try_again.
  g_signal_connect_data(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                          (*static_cast<std::function<void()>*>(data))();
                        }),
                        new std::function<void()>(std::move(try_again)),
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        static_cast<GConnectFlags>(0));
  // Focus goes to the button once the notice is on screen.
  g_signal_connect(notice, "map", G_CALLBACK(+[](GtkWidget*, gpointer button) {
                     gtk_widget_grab_focus(GTK_WIDGET(button));
                   }),
                   button);

  gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(notice), content, TRUE, TRUE, 0);
  g_object_set_data(G_OBJECT(notice), kButtonKey, button);
  return notice;
}

// Answers null for a widget that was not made by new_stopped_notice.
GtkWidget* stopped_notice_button(GtkWidget* notice) {
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(notice), kButtonKey));
}

}  // namespace cadra::host::gtk
