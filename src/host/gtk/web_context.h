#pragma once
// The one web context every web view shares: a persistent profile under the
// user's data folder (browser storage survives restarts) and the app scheme
// "cadra", registered as secure, display-isolated and CORS-enabled, that serves the
// embedded front end.
#include <webkit2/webkit2.h>

#include <string>

#include "app/asset_server.h"

namespace cadra::host::gtk {

// The table must outlive the context (it is the executable's static table).
WebKitWebContext* create_web_context(const app::AssetTable& assets, const std::string& identifier);

// Answers a scheme request with a status, type, extra headers and body.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           std::vector<std::pair<std::string, std::string>> headers, std::vector<uint8_t> body);

}  // namespace cadra::host::gtk
