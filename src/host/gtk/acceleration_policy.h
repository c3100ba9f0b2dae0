#pragma once
// Whether web views composite through GL. Where the only GL is a software
// rasteriser (Xvfb, a virtual machine without 3D, most remote desktops) the
// engine's accelerated compositing runs on the CPU twice over: every change
// is painted into tiles and then drawn again by the software GL, and each
// web view holds GL buffers in ordinary memory. Measured on such a machine,
// painting without it takes one window from about 230 MiB to about 110 MiB,
// a tab from about 47 MiB to about 7 MiB, and a playing video from about 1.2
// to 0.7 cores, without dropping more frames. A machine with a real GPU keeps
// the engine's default.
#include <string_view>

typedef struct _WebKitSettings WebKitSettings;

namespace cadra::host::gtk {

enum class AccelerationPolicy { engine_default, never };

// The policy for the name of the display's GL renderer: Mesa's driver name
// or else the GL_RENDERER string. An empty name means no GL could be
// reached: the engine then decides by itself.
AccelerationPolicy acceleration_policy_for_renderer(std::string_view renderer);

// Gives settings that are about to make a web view the policy of this
// display's GL renderer. Main thread only; the renderer is probed once per
// process, before the first web view exists. The engine's own switches
// (WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_FORCE_COMPOSITING_MODE) still win.
void apply_acceleration_policy(WebKitSettings* settings);

}  // namespace cadra::host::gtk
