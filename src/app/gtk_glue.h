#pragma once
// The pieces of assembly that need the GTK backend itself: the download
// plugin's progress channel, and the caption buttons of a window.
#include <string>

#include "app/plugin_registry.h"
#include "host/gtk/gtk_host.h"
#include "tabs/tab_context.h"

namespace cadra::app {

// The "file-download" plugin's handler: "save" and "download", with the
// download's progress sent on the call's onProgress channel.
PluginCommandHandler file_download_handler(host::gtk::GtkHost& host);

// Gives a window its caption buttons. Any thread: the work is posted to the
// main thread.
void install_caption(host::gtk::GtkHost& host, const tabs::TabContext& tabs, const std::string& window);

}  // namespace cadra::app
