#include "host/gtk/top_level_guard.h"

#include <cstdio>
#include <cstring>

namespace cadra::host::gtk {
namespace {

// Only the network schemes: other addresses of other origins make no
// request and are still refused when their answer arrives.
constexpr char kRules[] =
    R"([{"trigger":{"url-filter":"^https?:","resource-type":["document"],"load-context":["top-frame"]},)"
    R"("action":{"type":"block"}}])";

// Compiling one rule takes milliseconds; this is room for a loaded machine.
constexpr guint kCompileBoundMs = 10000;

// Shared by the wait and the engine's answer; whichever comes last frees it.
struct Compilation {
  WebKitUserContentFilter* filter = nullptr;
  GError* error = nullptr;
  bool done = false;
  bool abandoned = false;
};

void compiled(GObject* source, GAsyncResult* result, gpointer data) {
  auto* compilation = static_cast<Compilation*>(data);
  compilation->filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &compilation->error);
  compilation->done = true;
  if (!compilation->abandoned) return;
  if (compilation->filter) webkit_user_content_filter_unref(compilation->filter);
  g_clear_error(&compilation->error);
  delete compilation;
}

}  // namespace

WebKitUserContentFilter* compile_top_level_guard(const std::string& folder) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* rules = g_bytes_new_static(kRules, std::strlen(kRules));
  auto* compilation = new Compilation;
  webkit_user_content_filter_store_save(store, "top-level-guard", rules, nullptr, compiled, compilation);
  g_bytes_unref(rules);
  g_object_unref(store);

  bool late = false;
  guint bound = g_timeout_add(kCompileBoundMs, [](gpointer late) -> gboolean {
    *static_cast<bool*>(late) = true;
    return G_SOURCE_REMOVE;
  }, &late);
  while (!compilation->done && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(bound);

  const char* why = nullptr;
  std::string error;
  if (!compilation->done) {
    compilation->abandoned = true;
    why = "the engine's content rule was not ready in time";
  } else if (!compilation->filter) {
    error = compilation->error ? compilation->error->message : "the engine's content rule could not be made";
    why = error.c_str();
  }
  if (why) std::fprintf(stderr, "cadra: addresses of other sites at top level are refused only once they answer: %s\n", why);
  if (!compilation->done) return nullptr;
  WebKitUserContentFilter* filter = compilation->filter;
  g_clear_error(&compilation->error);
  delete compilation;
  return filter;
}

}  // namespace cadra::host::gtk
