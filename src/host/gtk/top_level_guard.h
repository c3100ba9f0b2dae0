#pragma once
// Keeps a top-level load of another origin from ever sending its request.
//
// The engine's policy for a navigation cannot tell the main frame from a
// sub-frame, and its answer comes too late for an address that never
// answers. Its content rules can: they are applied in the web process before
// a request leaves, and tell a top-level document from a frame's. This rule
// blocks http and https documents of the main frame, so such a navigation
// fails at once, and the view then hands its address to the system (see
// app_web_view.cc). Frames load what they loaded before. Main thread only.
#include <webkit2/webkit2.h>

#include <string>

namespace cadra::host::gtk {

// Compiles the rule into `folder` (the engine keeps compiled rules in files)
// and answers it, or null, having said why in one line on standard error,
// when it cannot be had within a few seconds. Runs the default main context
// while it waits, so call it before the main loop runs.
WebKitUserContentFilter* compile_top_level_guard(const std::string& folder);

}  // namespace cadra::host::gtk
