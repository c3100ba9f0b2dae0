/*
 * Builds the one shared web context and serves its app scheme. create_web_context makes a profile
 * whose data and cache folders are named by `identifier`, marks the scheme secure, CORS-enabled
 * and display-isolated, and registers serve_app_request with a heap copy of the AppScheme that the
 * context frees. Each request is checked for the app origin, loses its query and fragment, goes to
 * the AppScheme, and its SchemeResponse is handed to finish_scheme_request, which turns the body
 * into a memory stream with the status, type and headers.
 */
#include "host/gtk/web_context.h"

#include <string_view>

namespace cadra::host::gtk {
namespace {

constexpr std::string_view kAppScheme = "cadra";

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& serve = *static_cast<const AppScheme*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Only cadra://localhost is the app origin.
  constexpr std::string_view kOrigin = "cadra://localhost";
  if (!uri.starts_with(kOrigin) || (uri.size() > kOrigin.size() && uri[kOrigin.size()] != '/')) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  finish_scheme_request(request, serve(path));
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse answer) {
  // The body moves into a heap vector, and the GBytes owns that vector. Its free function deletes
  // the vector when the last reference to the bytes drops, so the stream can still read it after
  // this function returns.
  auto* bytes_vector = new std::vector<uint8_t>(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_vector->data(), bytes_vector->size(),
                                             [](gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); },
                                             bytes_vector);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The length given is the body's byte count, so an empty body answers with length zero.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given to the response replace the type set above, so it goes in
  // with them.
  soup_message_headers_replace(soup_headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references this function holds.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* create_web_context(AppScheme serve, const std::string& identifier,
                                     const std::string& user_cache_folder) {
  // Profile data goes under the XDG user data folder, and the cache under the given folder, both
  // in a subfolder named `identifier`.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(user_cache_folder.c_str(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                       "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
  // Display-isolated: only app pages may show, frame or link to app pages. (A
  // "local" scheme would do the same but keeps pages from reading their own
  // Blobs.)
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kAppScheme.data());
  // The AppScheme is moved to the heap as the handler's user data. The destroy callback deletes it
  // when the context lets go of the handler.
  webkit_web_context_register_uri_scheme(context, kAppScheme.data(), serve_app_request, new AppScheme(std::move(serve)),
                                         [](gpointer data) { delete static_cast<AppScheme*>(data); });
  return context;
}

}  // namespace cadra::host::gtk
