#pragma once
// The engine binds the user's cache folder, as this process names it, into
// every sandboxed web process read-write (it takes it for the folder of the
// GStreamer registry), so other programs' cached files would be in view of
// web pages and open to them. The program therefore gives itself, and with it
// its web processes, a cache folder of its own below the user's: for the
// whole process XDG_CACHE_HOME names that folder. Programs started for the
// user get the user's own setting back.
#include <gio/gio.h>

#include <string>
#include <string_view>

namespace cadra::host::gtk {

// Points XDG_CACHE_HOME at "xdg-cache" in the folder `identifier` of the
// user's cache folder, and creates it. Answers the user's cache folder as
// GLib would have named it, for what the program keeps there itself. Call on
// the main thread first thing at start-up: before any other thread runs, and
// before anything asks GLib for the cache folder (GLib keeps its first
// answer).
std::string use_program_cache_folder(std::string_view identifier);

// A new launch context for programs started on the user's behalf (the
// desktop's web browser), whose environment carries the user's own
// XDG_CACHE_HOME, or none when the user had none. The caller unrefs it. Any
// thread.
GAppLaunchContext* new_user_launch_context();

}  // namespace cadra::host::gtk
