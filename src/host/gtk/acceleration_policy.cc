#include "host/gtk/acceleration_policy.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace cadra::host::gtk {
namespace {

// Renderers that rasterise on the CPU, by Mesa's driver name ("swrast",
// "kms_swrast") or by GL_RENDERER: llvmpipe, softpipe and lavapipe (also as
// Zink names the Vulkan device it runs on), the old Mesa software rasterizer,
// Google's SwiftShader, and Windows' basic render driver as WSL passes it
// through D3D12.
constexpr std::array<std::string_view, 7> kSoftwareRenderers = {
    "swrast", "llvmpipe", "softpipe", "lavapipe", "software rasterizer", "swiftshader", "basic render driver",
};

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

bool has_extension(const char* extensions, std::string_view name) {
  if (!extensions) return false;
  for (std::string_view rest = extensions; !rest.empty();) {
    const auto end = std::min(rest.find(' '), rest.size());
    if (rest.substr(0, end) == name) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// The EGL display of GDK's connection: the one the engine draws to.
EGLDisplay display_egl() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  return EGL_NO_DISPLAY;
}

// Mesa names its driver without a context; any other EGL is asked for the
// GL_RENDERER of a throwaway context without a surface, which takes tens of
// milliseconds on a software rasteriser. "" when there is no GL to ask. The
// thread's current EGL context is put back afterwards; the display stays
// initialised, because the engine shares it.
std::string probe_renderer_name() {
  EGLDisplay display = display_egl();
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return {};
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (has_extension(extensions, "EGL_MESA_query_driver")) {
    using DriverName = const char* (*)(EGLDisplay);
    auto driver_name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
    if (const char* name = driver_name ? driver_name(display) : nullptr) return name;
  }
  if (!has_extension(extensions, "EGL_KHR_no_config_context") || !has_extension(extensions, "EGL_KHR_surfaceless_context")) {
    return {};
  }
  using GetString = const unsigned char* (*)(unsigned int);
  auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  if (!get_string) return {};
  const EGLenum previous_api = eglQueryAPI();
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return {};
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  std::string renderer;
  if (context != EGL_NO_CONTEXT) {
    EGLDisplay current_display = eglGetCurrentDisplay();
    EGLContext current_context = eglGetCurrentContext();
    EGLSurface current_draw = eglGetCurrentSurface(EGL_DRAW);
    EGLSurface current_read = eglGetCurrentSurface(EGL_READ);
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      constexpr unsigned int kGlRenderer = 0x1F01;
      if (const unsigned char* name = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(name);
      if (current_context != EGL_NO_CONTEXT) eglMakeCurrent(current_display, current_draw, current_read, current_context);
      else eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
  }
  eglBindAPI(previous_api);
  return renderer;
}

bool engine_switch_set() {
  return g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || g_getenv("WEBKIT_FORCE_COMPOSITING_MODE");
}

}  // namespace

AccelerationPolicy acceleration_policy_for_renderer(std::string_view renderer) {
  const bool software = std::any_of(kSoftwareRenderers.begin(), kSoftwareRenderers.end(),
                                    [&](std::string_view name) { return contains_ignoring_case(renderer, name); });
  return software ? AccelerationPolicy::never : AccelerationPolicy::engine_default;
}

void apply_acceleration_policy(WebKitSettings* settings) {
  static const AccelerationPolicy policy =
      engine_switch_set() ? AccelerationPolicy::engine_default : acceleration_policy_for_renderer(probe_renderer_name());
  if (policy == AccelerationPolicy::never) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace cadra::host::gtk
