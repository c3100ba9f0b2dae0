// One window, one web view, one page from a custom scheme. The page reports
// its DOMContentLoaded time (milliseconds since the epoch) by loading
// bench://done?<time>; the program prints it and, with --exit, ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// Served for every request to the scheme, the done request included. The script reports
// domContentLoadedEventStart, and its catch swallows any failure of the report fetch.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>bench</title>"
    "<script>document.addEventListener('DOMContentLoaded', () => {"
    "  const t = performance.timing.domContentLoadedEventStart;"
    "  fetch('bench://done?' + t).catch(() => {});"
    "});</script></head><body><p>bench</p></body></html>";

// Set from argv before the main loop runs and read by serve on each request.
bool exit_when_done = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_uri(request);
  if (std::strncmp(path, "bench://done?", 13) == 0) {
    std::printf("dom-content-loaded %s\n", path + 13);
    // Flushed at once, so that a process reading a pipe gets the line before the program quits.
    std::fflush(stdout);
    if (exit_when_done) gtk_main_quit();
  }
  // sizeof kPage - 1 leaves out the terminating NUL; the data is static, so no destroy function is
  // given.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  exit_when_done = argc > 1 && std::strcmp(argv[1], "--exit") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The report fetch goes to host "done", not the page's "localhost", so the scheme must allow
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends the main loop even without --exit.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
