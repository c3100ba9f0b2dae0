/*
 * Decides whether a URL may be downloaded from its scheme, host and credentials, and returns the
 * URL without its fragment together with the two switches that govern every request of the
 * download.
 */
#include "download_url.h"

#include "web_url.h"

namespace cadra::file_download {

Result<DownloadTarget> check_download_url(std::string_view text) {
  const auto url = parse_web_url(text);
  if (!url) return error("Invalid download URL");

  const std::string host = url->host.value_or("");
  bool https_only = false;
  if (url->scheme == "https") {
    https_only = true;
  } else if (url->scheme != "http" || (host != "127.0.0.1" && host != "localhost")) {
    return error("Downloads require an HTTPS URL");
  }
  if (host.empty() || !url->username.empty() || !url->password.empty()) {
    return error("Downloads require an HTTPS URL");
  }
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  return DownloadTarget{url->href_without_fragment(), https_only, loopback};
}

}  // namespace cadra::file_download
