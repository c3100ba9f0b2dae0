#pragma once
// The one web context every web view shares: a persistent profile under the
// user's data folder (browser storage survives restarts) and the app scheme
// "cadra", registered as secure, display-isolated and CORS-enabled, whose
// documents the program hands in.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cadra::host::gtk {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

// Answers a request of the app origin for a path (still percent-encoded,
// without query or fragment). Runs on the main thread.
using AppScheme = std::function<SchemeResponse(std::string_view path)>;

// The profile's folders are named `identifier` in the user's data folder and
// in `user_cache_folder`: the user's own cache folder, not the program's (see
// program_cache_folder.h), so that an existing profile's cache is found.
WebKitWebContext* create_web_context(AppScheme serve, const std::string& identifier,
                                     const std::string& user_cache_folder);

// Answers a scheme request with a status, type, extra headers and body.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace cadra::host::gtk
