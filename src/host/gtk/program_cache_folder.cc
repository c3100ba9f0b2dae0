#include "host/gtk/program_cache_folder.h"

#include <cstdlib>
#include <optional>

namespace cadra::host::gtk {
namespace {

// The user's XDG_CACHE_HOME, or none when it was not set. Written once at
// start-up before any other thread exists, only read after.
std::optional<std::string> user_setting;

}  // namespace

std::string use_program_cache_folder(std::string_view identifier) {
  const char* set = std::getenv("XDG_CACHE_HOME");
  if (set) user_setting = set;
  // GLib's rule: the variable unless it is empty, else .cache in the home
  // folder.
  gchar* user = set && *set ? g_strdup(set) : g_build_filename(g_get_home_dir(), ".cache", nullptr);
  gchar* own = g_build_filename(user, std::string(identifier).c_str(), "xdg-cache", nullptr);
  // Without it the web processes still run; their caches then last only as
  // long as each process.
  g_mkdir_with_parents(own, 0700);
  setenv("XDG_CACHE_HOME", own, 1);
  std::string answer = user;
  g_free(own);
  g_free(user);
  return answer;
}

GAppLaunchContext* new_user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (user_setting) g_app_launch_context_setenv(context, "XDG_CACHE_HOME", user_setting->c_str());
  else g_app_launch_context_unsetenv(context, "XDG_CACHE_HOME");
  return context;
}

}  // namespace cadra::host::gtk
